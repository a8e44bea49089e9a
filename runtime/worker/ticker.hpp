#pragma once
// A periodic schedule on the steady clock: ticks at `first`, then one per
// period. A tick that fell due while its owner was busy is not lost: after a
// long pause the due ticks complete at once, one per wait, until the
// schedule (first plus whole multiples of the period) is caught up.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"

namespace tamzel::runtime::worker {

using SteadyTime = std::chrono::steady_clock::time_point;

// A duration on the steady clock, saturating at the largest one it holds.
std::chrono::steady_clock::duration steady_span(Duration d);
// `at + d`, saturating at the end of the steady clock's range.
SteadyTime steady_after(SteadyTime at, Duration d);

class Ticker {
 public:
  // `period` must not be zero.
  Ticker(const boost::asio::any_io_executor& executor, SteadyTime first, Duration period);

  // Completes at the next scheduled tick; cancellable.
  Async<void> tick();

 private:
  boost::asio::steady_timer timer_;
  SteadyTime next_;
  Duration period_;
};

}  // namespace tamzel::runtime::worker
