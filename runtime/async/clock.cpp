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
    // The timer counts signed 64-bit nanoseconds from the steady clock's
    // epoch; a wait of a century or more is as good as endless.
    constexpr Duration kEndless = Duration::from_secs(100ULL * 365 * 24 * 3600);
    if (d >= kEndless) {
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(std::chrono::nanoseconds(static_cast<std::int64_t>(d.as_nanos())));
    }
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

}  // namespace tamzel::runtime
