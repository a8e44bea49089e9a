#pragma once
// Leaving and joining the interpreter around waits. The rule: never wait on a
// runtime, a mutex or a thread while attached, since the thread being waited
// for may itself need the interpreter (a task body, a type creation).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "py/binding/interpreter_end.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

// Detaches the calling thread from the interpreter for the life of the guard
// (PyEval_SaveThread / PyEval_RestoreThread). Python objects must not be
// touched while it lives. Once the interpreter is ending, the thread does
// not attach again but parks for good (see interpreter_end.hpp): a daemon
// thread whose call ends as the program exits stays where it is.
class Detached {
 public:
  Detached() : state_(PyEval_SaveThread()) {}
  ~Detached() {
    attach_or_park([this] { PyEval_RestoreThread(state_); });
  }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  // Runs `f` attached again for a moment, as at the start and end of the
  // guard (nothing may wait for this thread in the meantime); once the
  // interpreter is ending, does nothing (the wait goes on undisturbed, and
  // the thread parks at its end) and says so.
  template <class F>
  bool attached_for(F&& f) {
    if (!attach_unless_ending([this] { PyEval_RestoreThread(state_); })) return false;
    f();
    state_ = PyEval_SaveThread();
    return true;
  }

 private:
  // Made first, while the thread is still attached: the thread that
  // finalizes comes back from its wait.
  LeftWhileFinalizing left_;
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
// runtime thread), or one that left it, for the life of the guard. Once the
// interpreter is ending the thread parks for good, or, for work that may be
// left undone (giving references back), does not attach: then attached() is
// false and the caller must skip its Python work (its references are then
// deliberately leaked, as releasing them needs an attached thread). Nor does
// it attach to an interpreter that is gone (at the process's end, on the
// thread that finalized it); the thread that finalizes attaches while it
// finalizes (a __del__ at exit running a durable instance).
class Attached {
 public:
  enum class AtTheEnd { Park, Skip };

  explicit Attached(AtTheEnd at_the_end = AtTheEnd::Park) {
    if (interpreter_gone()) return;
    auto ask = [this] { state_ = PyGILState_Ensure(); };
    if (at_the_end == AtTheEnd::Park) {
      attach_or_park(ask);
      attached_ = true;
    } else {
      attached_ = attach_unless_ending(ask);
    }
  }
  // A thread that the interpreter's end unwinds (see parks_on_forced_unwind)
  // lost its thread state before the unwind reached here: nothing is given
  // back then.
  ~Attached() {
    if (attached_ && PyThreadState_GetUnchecked() != nullptr) PyGILState_Release(state_);
  }
  Attached(const Attached&) = delete;
  Attached& operator=(const Attached&) = delete;

  bool attached() const { return attached_; }

 private:
  bool attached_ = false;
  PyGILState_STATE state_{};
};

}  // namespace tamzel::py
