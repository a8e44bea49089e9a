#pragma once
// Deadlines of connection attempts and pool waits: a point on the monotonic
// clock, computed from a Duration without overflowing the clock's range.
#include <chrono>

#include "core/time/duration.hpp"

namespace tamzel::postgres {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// now + d; a duration beyond a century counts as a century, which for a wait
// is the same as no limit and keeps the clock arithmetic in range.
Deadline deadline_after(Duration d, Clock::time_point now = Clock::now());
// The same conversion for a span of time rather than a point.
Clock::duration to_clock_duration(Duration d);

}  // namespace tamzel::postgres
