#pragma once
// Blocking a Python call on an object's runtime. The wait always happens
// detached from the interpreter: the thread that drives the runtime may need
// the interpreter for a task body, and other Python threads keep running.
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "core/base/async.hpp"
#include "core/base/stop.hpp"
#include "py/binding/interpreter.hpp"
#include "py/binding/py_error.hpp"
#include "runtime/async/object_runtime.hpp"

namespace tamzel::py {

// A new runtime for an object that owns one; a failure to build it is the
// interpreter's RuntimeError with the system's text.
inline PyResult<std::shared_ptr<runtime::ObjectRuntime>> new_object_runtime() {
  try {
    return std::make_shared<runtime::ObjectRuntime>();
  } catch (const std::exception& e) {
    return Err{PyError::runtime_error(e.what())};
  }
}

// Runs `op` on `runtime` and returns its result once done. The operation and
// whatever it borrows must not touch Python objects except by attaching
// itself (as a task executor does). Deaf to signal handlers: for operations
// that never wait for I/O (the in-memory store's); whatever can meet a
// server waits with wait_stoppable.
template <class T>
T wait_detached(runtime::ObjectRuntime& runtime, Async<T> op) {
  Detached detached;
  return runtime.run(std::move(op));
}

// The same wait for a call the user may want to interrupt (a durable run):
// about every tenth of a second the thread attaches for a moment to let the
// interpreter run its signal handlers (on the main thread; elsewhere there
// are none to run). The first exception a handler raises (KeyboardInterrupt
// for a Ctrl-C) is handed to `on_signal`, attached, which is to make the
// operation end soon; the wait goes on until it has ended.
template <class T, class OnSignal>
T wait_interruptible(runtime::ObjectRuntime& runtime, Async<T> op, OnSignal on_signal) {
  Detached detached;
  bool signalled = false;
  const runtime::ObjectRuntime::Poll poll = [&] {
    if (signalled) return;
    std::optional<PyError> raised = raised_by_signal_handler(detached);
    if (!raised) return;
    signalled = true;
    detached.attached_for([&] { on_signal(std::move(*raised)); });
  };
  return runtime.run(std::move(op), poll);
}

// The wait of a call that may meet the store (a server down or silent may
// hold it for the pool's whole wait for a session, or longer): as
// wait_detached, but the operation runs under a stop of its own, and the
// first exception a signal handler raises (KeyboardInterrupt for a Ctrl-C)
// asks for that stop, which ends whatever the operation waits for at once.
// That exception is then the answer, once the operation has ended, whatever
// the operation came to: a write may or may not have been stored, as after
// any Ctrl-C. Off the main thread no handler runs and nothing changes.
template <class T>
PyResult<T> wait_stoppable(runtime::ObjectRuntime& runtime, Async<T> op) {
  const Stop stop(runtime.context().get_executor());
  std::optional<PyError> raised;
  std::optional<T> result;
  try {
    result.emplace(wait_interruptible(runtime, stop.run(std::move(op)), [&](PyError error) {
      raised.emplace(std::move(error));
      stop.request();
    }));
  } catch (const Stopped&) {
    // Only asked for above: the handler's exception follows.
  } catch (...) {
    if (!raised) throw;
  }
  if (raised) return Err{std::move(*raised)};
  return std::move(*result);
}

}  // namespace tamzel::py
