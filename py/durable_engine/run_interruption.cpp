/*
 * Holds a run's stop state: a flag the clock checks around each wait, the Stop that the run's
 * operation runs under, and the first exception kept, which wait_for_run later takes.
 */
#include "py/durable_engine/run_interruption.hpp"

#include <atomic>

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

  // A wait going on when the run is stopped is cancelled by the stop the
  // run's operation runs under.
  Async<void> sleep_for(Duration d) override {
    // Checked before the timer exists, so a stopped run starts no new wait.
    if (stopped.load()) throw WalkStopped();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    if (std::optional<std::chrono::nanoseconds> span = runtime::steady_span(d)) {
      timer.expires_after(*span);
    } else {
      // With no span from steady_span, the timer never expires and only the stop's cancellation
      // ends the wait.
      timer.expires_at(boost::asio::steady_timer::time_point::max());
    }
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Tested before ec, so a wait cut short by the stop throws WalkStopped rather than the
    // cancellation's error.
    if (stopped.load()) throw WalkStopped();
    if (ec) throw boost::system::system_error(ec);
  }

  std::atomic<bool> stopped{false};
};

RunInterruption::RunInterruption(boost::asio::io_context& runtime)
    : clock_(std::make_unique<StoppableClock>()), stop_(runtime.get_executor()) {}

RunInterruption::~RunInterruption() = default;

runtime::Clock& RunInterruption::clock() { return *clock_; }

void RunInterruption::stop(PyError exception) {
  if (!exception_) exception_.emplace(std::move(exception));
  // The flag is set before the request, so a wait that the request cancels already sees it.
  clock_->stopped.store(true);
  stop_.request();
}

bool RunInterruption::stopped() const { return clock_->stopped.load(); }

}  // namespace tamzel::py::durable_engine
