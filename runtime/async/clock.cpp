/*
 * Supplies the process-wide clock: wall time from UtcInstant::now, and waits on an Asio steady
 * timer bound to the awaiting coroutine's executor.
 */
#include "runtime/async/clock.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzel::runtime {

namespace {

class SystemClock final : public Clock {
 public:
  UtcInstant now() override { return UtcInstant::now(); }

  Async<void> sleep_for(Duration d) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (std::optional<std::chrono::nanoseconds> span = steady_span(d)) {
      timer.expires_after(*span);
    } else {
      // A wait too long for steady_span is held to the timer's latest time point, so only
      // cancellation ends it.
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::optional<std::chrono::nanoseconds> steady_span(Duration d) {
  // For example, ten seconds gives 10,000,000,000 nanoseconds, while any duration at or above this
  // century bound gives none.
  constexpr Duration kEndless = Duration::from_secs(100ULL * 365 * 24 * 3600);
  if (d >= kEndless) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d.as_nanos()));
}

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tamzel::runtime
