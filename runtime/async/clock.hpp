#pragma once
// The clock durable operations read and wait on. Production code uses the
// system clock; tests hand in a clock of their own so that deadlines, retry
// waits and wake times can be checked without real waiting.
#include <chrono>
#include <optional>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"

namespace tamzel::runtime {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current UTC time.
  virtual UtcInstant now() = 0;
  // Completes once `d` has passed on this clock. Like every Asio wait, a
  // cancelled wait ends early by throwing (operation_aborted), which is how a
  // race against another operation gets rid of it.
  virtual Async<void> sleep_for(Duration d) = 0;
};

// UtcInstant::now() and a steady timer on the awaiting coroutine's executor.
Clock& system_clock();

// `d` as a span of the steady clock, or none for a wait of a century or more,
// which is as good as endless (the steady clock counts signed 64-bit
// nanoseconds from its epoch and could not add it).
std::optional<std::chrono::nanoseconds> steady_span(Duration d);

}  // namespace tamzel::runtime
