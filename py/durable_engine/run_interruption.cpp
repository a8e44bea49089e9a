#include "py/durable_engine/run_interruption.hpp"

#include <algorithm>
#include <atomic>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamzel::py::durable_engine {

using runtime::executors::WalkStopped;

class RunInterruption::StoppableClock final : public runtime::Clock {
 public:
  UtcInstant now() override { return runtime::system_clock().now(); }

  Async<void> sleep_for(Duration d) override {
    if (stopped.load()) throw WalkStopped();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (std::optional<std::chrono::nanoseconds> span = runtime::steady_span(d)) {
      timer.expires_after(*span);
    } else {
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    Sleeping sleeping(*this, timer);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (stopped.load()) throw WalkStopped();
    if (ec) throw boost::system::system_error(ec);
  }

  // On the runtime: ends the waits going on.
  void wake_sleepers() {
    for (boost::asio::steady_timer* timer : sleepers_) timer->cancel();
  }

  std::atomic<bool> stopped{false};

 private:
  // A wait going on; only touched on the runtime, by whoever drives it.
  class Sleeping {
   public:
    Sleeping(StoppableClock& clock, boost::asio::steady_timer& timer) : clock_(clock), timer_(&timer) {
      clock_.sleepers_.push_back(timer_);
    }
    ~Sleeping() { std::erase(clock_.sleepers_, timer_); }
    Sleeping(const Sleeping&) = delete;
    Sleeping& operator=(const Sleeping&) = delete;

   private:
    StoppableClock& clock_;
    boost::asio::steady_timer* timer_;
  };

  std::vector<boost::asio::steady_timer*> sleepers_;
};

RunInterruption::RunInterruption(boost::asio::io_context& runtime)
    : runtime_(runtime), clock_(std::make_shared<StoppableClock>()) {}

RunInterruption::~RunInterruption() = default;

runtime::Clock& RunInterruption::clock() { return *clock_; }

void RunInterruption::stop(PyError exception) {
  if (!exception_) exception_.emplace(std::move(exception));
  if (clock_->stopped.exchange(true)) return;
  boost::asio::post(runtime_, [clock = clock_] { clock->wake_sleepers(); });
}

bool RunInterruption::stopped() const { return clock_->stopped.load(); }

}  // namespace tamzel::py::durable_engine
