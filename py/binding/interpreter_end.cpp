#include "py/binding/interpreter_end.hpp"

#include <cxxabi.h>

#include <atomic>

#include "py/binding/owned_ref.hpp"
#include "runtime/async/process_end.hpp"

namespace tamzel::py {

namespace {

// How many marks (LeftWhileFinalizing) this thread holds: more than none on
// the thread that finalizes only, inside a call a __del__ at exit made.
thread_local unsigned t_left_while_finalizing = 0;

// Whether the calling thread is the one that finalizes; asked only once
// finalization has begun, when no other thread can be attached.
bool finalizes_here() { return PyThreadState_GetUnchecked() != nullptr || t_left_while_finalizing > 0; }

// Whether the interpreter tells us when it has finalized; without that
// (its table of exit functions full), Py_IsInitialized() stands in for it,
// which says false to the thread that finalizes as well.
std::atomic<bool> told_when_gone{false};
// Set by the interpreter at the very end of its finalization. One for all
// processes, unlike the gate: no process forks once it is set.
std::atomic<bool> gone{false};

// The last thing the interpreter does before the process's own exit
// handlers take libpq, OpenSSL and our statics apart: from here on no
// thread but this one runs store work. Store work stops first: a daemon
// thread that then finds nothing to attach to (a durable run's next body)
// must not go on to record that as the task's failure.
void mark_interpreter_gone() {
  runtime::process_end::begin();
  gone.store(true);
}

}  // namespace

void watch_for_interpreter_gone() {
  if (told_when_gone.load()) return;
  if (Py_AtExit(mark_interpreter_gone) == 0) told_when_gone.store(true);
}

bool interpreter_gone() {
  if (told_when_gone.load()) return gone.load();
  // Py_IsInitialized() says false from the start of finalization; the
  // thread that finalizes is inside one of our calls then, which the end of
  // finalization cannot overtake.
  return !Py_IsInitialized() && !finalizes_here();
}

namespace detail {

bool may_ask() {
  // Whether Python still says it is finalizing once it is gone is not ours
  // to count on: either one closes the way.
  if (interpreter_gone()) return false;
  return !Py_IsFinalizing() || finalizes_here();
}

}  // namespace detail

LeftWhileFinalizing::LeftWhileFinalizing() : marked_(Py_IsFinalizing()) {
  if (marked_) ++t_left_while_finalizing;
}

LeftWhileFinalizing::~LeftWhileFinalizing() {
  if (marked_) --t_left_while_finalizing;
}

void begin_interpreter_end() {
  if (told_when_gone.load()) return;
  // Nothing tells us when the interpreter is gone: store work stops here,
  // before the process's exit handlers can run.
  PyThreadState* state = PyEval_SaveThread();
  runtime::process_end::begin();
  PyEval_RestoreThread(state);
}

// The thread holds nothing another waits for: it asked for nothing since it
// left the interpreter, and waits hand their roles back before attaching.
void park_for_good() { runtime::process_end::park(); }

namespace detail {

void run_parking_on_forced_unwind(void (*body)(void*), void* context) {
  try {
    body(context);
  } catch (abi::__forced_unwind&) {
    // Never leaving the handler: a forced unwind that is caught and not
    // rethrown aborts the process once its handler ends.
    park_for_good();
  }
}

}  // namespace detail

void give_back(PyObject* obj) noexcept {
  if (PyThreadState_GetUnchecked() == nullptr) return;
  parks_on_forced_unwind([obj] { Py_DECREF(obj); });
}

}  // namespace tamzel::py
