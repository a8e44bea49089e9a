#pragma once
// Blocking a Python call on an object's runtime. The wait always happens
// detached from the interpreter: the thread that drives the runtime may need
// the interpreter for a task body, and other Python threads keep running.
#include <exception>
#include <memory>
#include <utility>

#include "core/base/async.hpp"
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
// itself (as a task executor does).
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

}  // namespace tamzel::py
