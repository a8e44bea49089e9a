#pragma once
// Leaving and joining the interpreter around waits. The rule: never wait on a
// runtime, a mutex or a thread while attached, since the thread being waited
// for may itself need the interpreter (a task body, a type creation).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "py/binding/py_error.hpp"

namespace tamzel::py {

// Detaches the calling thread from the interpreter for the life of the guard
// (PyEval_SaveThread / PyEval_RestoreThread). Python objects must not be
// touched while it lives.
//
// A call that ends once the interpreter is shutting down (a daemon thread's
// call, finished as the program exits) never attaches again: the interpreter
// would end the thread by unwinding it through this guard's destructor,
// which cannot be unwound, and so abort the whole process at its exit. The
// thread is parked instead, as the process is ending anyway.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() { rejoin(state_); }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  // Runs `f` attached again for a moment, as at the start and end of the
  // guard (nothing may wait for this thread in the meantime).
  template <class F>
  void attached_for(F&& f) {
    rejoin(state_);
    f();
    state_ = PyEval_SaveThread();
  }

 private:
  static void rejoin(PyThreadState* state) {
    if (Py_IsFinalizing()) park_for_good();
    PyEval_RestoreThread(state);
  }
  [[noreturn]] static void park_for_good();

  PyThreadState* state_;
};

// For a long detached wait that the user may want to interrupt: attaches for
// a moment to let the interpreter run its signal handlers (on the main
// thread; other threads have none to run) and gives the exception a handler
// raised (KeyboardInterrupt for a Ctrl-C), if one did. Waits call it about
// every tenth of a second.
inline std::optional<PyError> raised_by_signal_handler(Detached& detached) {
  std::optional<PyError> raised;
  detached.attached_for([&] {
    if (PyErr_CheckSignals() < 0) raised.emplace(PyError::fetch());
  });
  return raised;
}

// Attaches a thread that the interpreter did not start (a worker thread, a
// runtime thread) for the life of the guard. A thread that outlives the
// interpreter must not attach once it is shutting down: then attached() is
// false and the caller must skip its Python work (its references are then
// deliberately leaked, as releasing them needs an attached thread).
class Attached {
 public:
  Attached() : attached_(!Py_IsFinalizing()) {
    if (attached_) state_ = PyGILState_Ensure();
  }
  ~Attached() {
    if (attached_) PyGILState_Release(state_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  bool attached() const { return attached_; }

 private:
  bool attached_;
  PyGILState_STATE state_{};
};

}  // namespace tamzel::py
