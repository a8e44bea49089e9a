#include "py/binding/interpreter_end.hpp"

#include <cxxabi.h>

#include <atomic>
#include <thread>

#include "core/base/per_process.hpp"
#include "py/binding/owned_ref.hpp"
#include "runtime/async/process_end.hpp"

namespace tamzel::py {

namespace {

// Per process: a child made by fork() while a thread of its parent was
// asking for the lock must not wait for that thread, which it lacks.
struct EndGate {
  std::atomic<bool> ending{false};
  // Written before `ending` is set, read only after it is seen set.
  std::thread::id finalizing;
  std::atomic<unsigned> asking{0};
};

// Never destroyed: parked and late threads reach it at any time.
EndGate& gate() {
  static PerProcess<EndGate>* gate = new PerProcess<EndGate>;
  return gate->get();
}

// Whether the interpreter tells us when it has finalized; without that
// (its table of exit functions full), Py_IsInitialized() stands in for it,
// which says false to the thread that finalizes as well.
std::atomic<bool> told_when_gone{false};
// Set by the interpreter at the very end of its finalization. One for all
// processes, unlike the gate: no process forks once it is set.
std::atomic<bool> gone{false};

void mark_interpreter_gone() { gone.store(true); }

}  // namespace

void watch_for_interpreter_gone() {
  if (told_when_gone.load()) return;
  if (Py_AtExit(mark_interpreter_gone) == 0) told_when_gone.store(true);
}

bool interpreter_gone() { return told_when_gone.load() ? gone.load() : !Py_IsInitialized(); }

namespace detail {

// The count goes up before the flag is read, and the hook sets the flag
// before it reads the count (both sequentially consistent): either the hook
// waits for this thread, or this thread sees the end and does not ask.
AskingForLock::AskingForLock() {
  EndGate& g = gate();
  g.asking.fetch_add(1);
  allowed_ = !g.ending.load() || g.finalizing == std::this_thread::get_id();
}

AskingForLock::~AskingForLock() {
  EndGate& g = gate();
  if (g.asking.fetch_sub(1) == 1) g.asking.notify_all();
}

}  // namespace detail

void begin_interpreter_end() {
  EndGate& g = gate();
  g.finalizing = std::this_thread::get_id();
  g.ending.store(true);
  // The threads that asked before the end began wait for the lock this
  // thread holds.
  PyThreadState* state = PyEval_SaveThread();
  for (unsigned asking = g.asking.load(); asking != 0; asking = g.asking.load()) g.asking.wait(asking);
  // Nor does any thread of ours go on with store work past this point: the
  // exit handlers that follow finalization take apart what it uses.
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
