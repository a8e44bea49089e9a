/*
 * Converts a Duration into the steady clock's own units and adds it to a given time point.
 */
#include "postgres/client/deadline.hpp"

namespace tamzel::postgres {

namespace {
constexpr std::uint64_t kCenturySecs = 100ull * 365 * 24 * 3600;
}

Clock::duration to_clock_duration(Duration d) {
  // Capping before the cast keeps seconds(secs) from overflowing when it is converted to
  // Clock::duration.
  if (d.secs >= kCenturySecs) return std::chrono::seconds(kCenturySecs);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(d.secs) +
                                                     std::chrono::nanoseconds(d.nanos));
}

Deadline deadline_after(Duration d, Clock::time_point now) { return now + to_clock_duration(d); }

}  // namespace tamzel::postgres
