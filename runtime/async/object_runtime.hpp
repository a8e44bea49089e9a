#pragma once
// The single-threaded runtime an object that talks to a backend owns (a
// durable engine, a client, a PostgreSQL backend object). It has no thread
// of its own: a blocking call spawns its operation on the runtime and waits
// for that operation alone. If no thread drives the runtime, the caller
// becomes its driver until the operation is done, then hands the role back;
// if another thread drives it, the caller sleeps until either its operation
// completes (the driver ran it between two of its own steps) or the role is
// handed back, and then drives itself. So a pause from thread B while thread
// A is inside a long run completes at A's next step, not after A's run, and
// background work (pool upkeep, listeners) progresses whenever anyone waits.
//
// Callers must not be attached to the Python interpreter while they wait.
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async.hpp"
#include "runtime/async/driving_marker.hpp"

namespace tamzel::runtime {

class ObjectRuntime {
 public:
  ObjectRuntime();
  ~ObjectRuntime();
  ObjectRuntime(const ObjectRuntime&) = delete;
  ObjectRuntime& operator=(const ObjectRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }

  // Runs `op` on this runtime and blocks until it is done; an exception
  // escaping the operation is rethrown here.
  template <class T>
  T run(Async<T> op);

 private:
  struct Waiter {
    bool done = false;
  };
  // Drives or sleeps until `waiter.done`; the caller's lock is held on entry
  // and on return.
  void wait_for(std::unique_lock<std::mutex>& lock, const Waiter& waiter);

  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool driven_ = false;
};

template <class T>
T ObjectRuntime::run(Async<T> op) {
  auto waiter = std::make_shared<Waiter>();
  std::optional<T> result;
  std::exception_ptr failure;
  boost::asio::co_spawn(ctx_, detail::boxed(std::move(op)),
                        [this, waiter, &result, &failure](std::exception_ptr e, std::optional<T> value) {
                          {
                            std::lock_guard lock(mutex_);
                            failure = e;
                            result = std::move(value);
                            waiter->done = true;
                          }
                          changed_.notify_all();
                        });
  std::unique_lock lock(mutex_);
  wait_for(lock, *waiter);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

}  // namespace tamzel::runtime
