#pragma once
// The wake-up listener's cancellation token. The listener races every wait
// against it; the backend's last handle cancels it, possibly from another
// thread than the one driving the listener's runtime, so cancelling only
// raises a flag and posts the wake-up of the waits to that runtime.
#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "core/base/async.hpp"

namespace tamzel::postgres::wakeup {

class CancelToken {
 public:
  // A token whose waits run on `ex`, the listener's runtime.
  explicit CancelToken(boost::asio::any_io_executor ex);

  // Safe from any thread; later calls do nothing more.
  void cancel() const;
  bool is_cancelled() const;
  // Completes once the token is cancelled (at once when it already is).
  // Cancelling this wait (losing a race) leaves the token untouched.
  Async<void> wait() const;

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& ex);
    std::atomic<bool> cancelled{false};
    boost::asio::any_io_executor ex;
    boost::asio::steady_timer timer;  // never expires; cancelled to wake every wait
  };
  std::shared_ptr<State> state_;
};

}  // namespace tamzel::postgres::wakeup
