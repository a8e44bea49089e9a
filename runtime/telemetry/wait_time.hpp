#pragma once
#include <chrono>
#include <cstdint>

#include "core/time/duration.hpp"

namespace tamzel::runtime::trace_context {

// A Duration as a std::chrono wait, capped at about a century so that adding
// it to a clock's now() cannot overflow (the variables take any millisecond
// count).
inline std::chrono::nanoseconds wait_time(Duration d) {
  constexpr std::uint64_t kCapSecs = 100ull * 365 * 24 * 3600;
  if (d.secs >= kCapSecs) return std::chrono::seconds(kCapSecs);
  return std::chrono::seconds(d.secs) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace tamzel::runtime::trace_context
