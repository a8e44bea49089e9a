/*
 * Converts a Duration to a steady-clock span and adds it to a time point, saturating at the
 * clock's largest value instead of overflowing. Ticker keeps one timer and the next due time,
 * which moves one period on after each completed wait.
 */
#include "runtime/worker/ticker.hpp"

#include <cstdint>

#include <boost/asio/use_awaitable.hpp>

namespace tamzel::runtime::worker {

std::chrono::steady_clock::duration steady_span(Duration d) {
  using Span = std::chrono::steady_clock::duration;
  const u128 nanos = d.as_nanos();
  // The largest span expressed in nanoseconds; anything at or above it saturates, so the int64
  // cast below never overflows.
  const u128 limit = static_cast<u128>(std::chrono::duration_cast<std::chrono::nanoseconds>(Span::max()).count());
  if (nanos >= limit) return Span::max();
  return std::chrono::duration_cast<Span>(std::chrono::nanoseconds(static_cast<std::int64_t>(nanos)));
}

SteadyTime steady_after(SteadyTime at, Duration d) {
  const auto span = steady_span(d);
  // Checks against max minus span before adding, so the sum itself cannot overflow.
  if (at.time_since_epoch() > SteadyTime::max().time_since_epoch() - span) return SteadyTime::max();
  return at + span;
}

Ticker::Ticker(const boost::asio::any_io_executor& executor, SteadyTime first, Duration period)
    : timer_(executor), next_(first), period_(period) {}

Async<void> Ticker::tick() {
  timer_.expires_at(next_);
  co_await timer_.async_wait(boost::asio::use_awaitable);
  // Advanced only after the wait completes: a cancelled tick leaves the schedule unchanged. When
  // next_ is already past, the next wait completes at once, which is how missed ticks catch up one
  // per call.
  next_ = steady_after(next_, period_);
}

}  // namespace tamzel::runtime::worker
