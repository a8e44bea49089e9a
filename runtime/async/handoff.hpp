#pragma once
// A single value handed from one thread to a coroutine on another: the
// output of a task body run on a worker's body thread or on the thread that
// waits for a durable run, the result of the worker's actor task for its
// joiner. The value is delivered to the coroutine waiting for it, or kept
// for the next wait when none waits yet. A cancelled wait
// ends at once with operation_aborted; a value arriving after that is kept
// and dropped with the hand-over point.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async.hpp"
#include "core/base/wait_slot.hpp"

namespace tamzel::runtime {

template <class T>
class Handoff {
 public:
  Handoff() : state_(std::make_shared<State>()) {}

  // Any thread, once.
  void set(T value) const {
    std::unique_lock lock(state_->mu);
    auto waiter = state_->slot.take();
    if (!waiter) {
      state_->value.emplace(std::move(value));
      return;
    }
    lock.unlock();
    std::move(*waiter).complete({}, std::optional<T>(std::move(value)));
  }

  // One waiter at a time.
  Async<T> wait() const {
    std::shared_ptr<State> state = state_;
    const boost::asio::any_io_executor runtime = co_await boost::asio::this_coro::executor;
    // A named initiation, not a temporary: GCC 12 destroys a class temporary
    // of a co_await's full-expression twice.
    auto initiation = [state, runtime](auto handler) { arm(state, std::move(handler), runtime); };
    std::optional<T> got = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                                void(boost::system::error_code, std::optional<T>)>(
        initiation, boost::asio::use_awaitable);
    co_return std::move(*got);
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> value;
    WaitSlot<std::optional<T>> slot;
  };

  template <class Handler>
  static void arm(const std::shared_ptr<State>& state, Handler handler, const boost::asio::any_io_executor& runtime) {
    std::unique_lock lock(state->mu);
    if (state->value) {
      std::optional<T> ready = std::exchange(state->value, std::nullopt);
      lock.unlock();
      using Waiter = ParkedWaiter<std::optional<T>>;
      Waiter(typename Waiter::Handler(std::move(handler)), runtime).complete({}, std::move(ready));
      return;
    }
    state->slot.arm(std::move(handler), runtime,
                    abort_parked(std::weak_ptr<State>(state), &State::mu, &State::slot));
  }

  std::shared_ptr<State> state_;
};

}  // namespace tamzel::runtime
