#pragma once
// Stopping a durable run (or resume) on its caller's behalf. A body that
// raises an exception that is not an Exception (KeyboardInterrupt,
// SystemExit, ...), or a signal handler that raises while the caller waits
// for the run (a Ctrl-C between two bodies, during a retry wait), stops the
// walk where it stands: nothing more is recorded, so the instance stays as
// last saved and can be resumed. The run's operation is run under a stop, so
// whatever it waits for then (a session from the pool, a connection attempt,
// a statement in flight, a retry's pause) ends at once, also while the
// server is down or silent. The exception is kept here and raised by the
// caller once the wait is over, whatever the run came to by then.
//
// Bodies and signal handlers both run on the thread that waits for the run,
// so the kept exception is only ever touched there, attached.
#include <memory>
#include <optional>

#include <boost/asio/io_context.hpp>

#include "core/base/async.hpp"
#include "core/base/stop.hpp"
#include "py/backend/backend_owner.hpp"
#include "py/binding/py_error.hpp"
#include "py/binding/runtime_wait.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::py::durable_engine {

class RunInterruption {
 public:
  // For a run on `runtime`. Destroy it attached: it may hold the exception.
  explicit RunInterruption(boost::asio::io_context& runtime);
  ~RunInterruption();
  RunInterruption(const RunInterruption&) = delete;
  RunInterruption& operator=(const RunInterruption&) = delete;

  // The system clock, except that its waits end by throwing WalkStopped
  // once the run is stopped (one going on then at once, by the stop).
  runtime::Clock& clock();

  // Keeps `exception` (the first one kept wins) and stops the run: the walk
  // stops at its next wait or task, or at once when it waits.
  void stop(PyError exception);

  // Whether the run is stopped; any thread.
  bool stopped() const;

 private:
  template <class T>
  friend PyResult<T> wait_for_run(const BackendOwner& owner, Async<T> op, RunInterruption& interruption);

  class StoppableClock;
  std::unique_ptr<StoppableClock> clock_;
  Stop stop_;
  std::optional<PyError> exception_;
};

// Waits for `op` (a step of a durable run) on `owner`'s runtime, detached
// and interruptible by a signal handler's exception, which stops the run.
// When an exception was kept, whether before or during this wait, it is
// the answer instead of the operation's result.
template <class T>
PyResult<T> wait_for_run(const BackendOwner& owner, Async<T> op, RunInterruption& interruption) {
  std::optional<T> result;
  if (!interruption.exception_) {
    try {
      result.emplace(wait_interruptible(*owner.runtime, interruption.stop_.run(std::move(op)),
                                        [&interruption](PyError error) { interruption.stop(std::move(error)); }));
    } catch (const runtime::executors::WalkStopped&) {
      // A body or a wait stopped the walk; the exception it kept follows.
    } catch (const Stopped&) {
      // The stop cut a wait on the store short; the same.
    }
  }
  if (interruption.exception_) {
    PyError kept = std::move(*interruption.exception_);
    interruption.exception_.reset();
    return Err{std::move(kept)};
  }
  if (!result) return Err{PyError::system_error("internal error: a durable run stopped without a reason")};
  return std::move(*result);
}

}  // namespace tamzel::py::durable_engine
