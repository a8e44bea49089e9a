#pragma once
// The one coroutine waiting on a hand-over point whose news may come from
// any thread: a task body finishing on the body thread, a command posted by
// a Python thread, the worker's end reported to its joiner, a wake-up hint
// offered by a store.
//
// The owner keeps the slot under its own mutex; it takes the waiter out under
// that mutex and completes it after unlocking. Completing posts the resumption
// to the waiter's own executor, so the coroutine always resumes on its
// runtime, never on the reporting thread. While a waiter is parked it counts
// as outstanding work of its runtime, which therefore keeps running for it.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace tamzel {

template <class... Args>
class ParkedWaiter {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, Args...)>;

  ParkedWaiter(Handler handler, const boost::asio::any_io_executor& runtime)
      : handler_(std::move(handler)),
        work_(boost::asio::prefer(runtime, boost::asio::execution::outstanding_work.tracked)) {}

  // Callable from any thread.
  void complete(boost::system::error_code ec, Args... args) && {
    // Posted to the runtime, the completion is run through the handler's
    // own executor (a span's, a task context's) when it has one.
    const boost::asio::any_io_executor runtime = std::move(work_);
    boost::asio::post(runtime, boost::asio::append(std::move(handler_), ec, std::move(args)...));
  }

 private:
  Handler handler_;
  boost::asio::any_io_executor work_;
};

template <class... Args>
class WaitSlot {
 public:
  using Waiter = ParkedWaiter<Args...>;

  // Parks `handler`. When its operation is cancelled, `on_cancel` runs on
  // the waiter's own thread; it is expected to take the waiter out and
  // complete it with operation_aborted, unless news already took it.
  template <class Handler, class OnCancel>
  void arm(Handler handler, const boost::asio::any_io_executor& runtime, OnCancel on_cancel) {
    // Erased first: the erased handler takes over the operation's slot with
    // a cancellation state of its own, whose slot is the one to listen on.
    typename Waiter::Handler erased(std::move(handler));
    auto slot = boost::asio::get_associated_cancellation_slot(erased);
    if (slot.is_connected()) {
      slot.assign([on_cancel = std::move(on_cancel)](boost::asio::cancellation_type) mutable { on_cancel(); });
    }
    waiter_.emplace(std::move(erased), runtime);
  }

  std::optional<Waiter> take() { return std::exchange(waiter_, std::nullopt); }

 private:
  std::optional<Waiter> waiter_;
};

// The usual cancellation of a parked wait: take the waiter out of the
// owner's slot under the owner's mutex (unless news took it first) and end
// it with operation_aborted. Holds the owner weakly: a parked waiter must not
// keep its hand-over point alive.
template <class Owner, class... Args>
auto abort_parked(std::weak_ptr<Owner> owner, std::mutex Owner::*mu, WaitSlot<Args...> Owner::*slot) {
  return [owner = std::move(owner), mu, slot] {
    const std::shared_ptr<Owner> alive = owner.lock();
    if (!alive) return;
    std::unique_lock lock((*alive).*mu);
    auto waiter = ((*alive).*slot).take();
    lock.unlock();
    if (waiter) std::move(*waiter).complete(boost::asio::error::operation_aborted, Args{}...);
  };
}

}  // namespace tamzel
