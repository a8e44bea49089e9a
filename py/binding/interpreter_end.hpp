#pragma once
// The end of the interpreter, as the module's threads meet it.
//
// Python 3.13 ends a thread that asks for the interpreter lock once
// finalization has begun by unwinding it (pthread_exit's forced unwind). An
// unwind through our frames aborts the process: it meets destructors that
// must not throw, catch-alls and coroutine frames. So no thread of ours asks
// for the lock once finalization has begun: each parks for good where it
// would have asked, holding nothing another thread waits for. A thread that
// asks just as it begins is unwound inside the ask; that unwind is caught
// right there and the thread parked (parks_on_forced_unwind), before it
// reaches any frame of ours.
//
// Until finalization begins every thread asks as before, also while the exit
// functions run: one of them may wait for a daemon thread that is inside one
// of our calls (a monitor told to stop and joined), and that thread must be
// able to finish its call. The thread that finalizes is never parked: a
// __del__ at exit may call us. It is known without any hook of ours (a
// program may keep our exit hook from running: atexit._clear(), a full table
// of C exit functions): while the interpreter finalizes, only the thread
// that finalizes can be attached (any other is ended as it attaches), so a
// thread that is attached then, or that left the interpreter then for a wait
// inside our call (see LeftWhileFinalizing), is that thread, and the
// interpreter cannot finish before that call returns.
//
// One unwind can still begin: in a thread that runs Python code called from
// our frames (a task body, a codec call), when that code gives up the lock
// and asks for it again. It is caught where we called Python and the thread
// parked there, the same way.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <type_traits>
#include <utility>

namespace tamzel::py {

// Lets interpreter_gone() know when the interpreter has finalized; called
// once when the module loads.
void watch_for_interpreter_gone();

// Whether the interpreter has finalized, as the calling thread sees it:
// nothing may attach any more (the process's own exit handlers and C++
// statics run after it). While it finalizes, Py_IsInitialized() already
// says false, yet the thread that finalizes still runs Python (a __del__ at
// exit) and may attach.
bool interpreter_gone();

// The exit hook's part, called attached: when nothing will tell us that the
// interpreter is gone, store work stops here.
void begin_interpreter_end();

// Marks the calling thread, for the mark's life, as the one that finalizes
// the interpreter when it is made while the interpreter finalizes. Made
// attached, just before the thread leaves the interpreter for a wait inside
// our call (see Detached), and destroyed once the thread is back: the
// thread may then ask for the lock again, also while it finalizes.
class LeftWhileFinalizing {
 public:
  LeftWhileFinalizing();
  ~LeftWhileFinalizing();
  LeftWhileFinalizing(const LeftWhileFinalizing&) = delete;
  LeftWhileFinalizing& operator=(const LeftWhileFinalizing&) = delete;

 private:
  bool marked_;
};

// Asks for the lock through `ask` (which attaches: PyEval_RestoreThread,
// PyGILState_Ensure) and says true, or says false without asking once
// finalization has begun, on any thread but the finalizing one.
template <class Ask>
bool attach_unless_ending(Ask&& ask);

// The same, for a thread that has no way to leave its Python work undone:
// it parks instead.
template <class Ask>
void attach_or_park(Ask&& ask);

// Parks the calling thread for good. It must not hold the interpreter lock.
[[noreturn]] void park_for_good();

// Runs `f`; a forced unwind that the interpreter's end starts inside it
// parks the thread instead of unwinding our frames. Wrap what runs Python
// code on a thread other than the one that finalizes; the frames between the
// Python call and this one may hold references (OwnedRef leaves them alone
// then) but nothing else that needs the interpreter.
template <class F>
std::invoke_result_t<F> parks_on_forced_unwind(F&& f);

namespace detail {

// Whether the calling thread may still ask for the lock.
bool may_ask();

// Calls body(context); a forced unwind that the interpreter's end starts
// inside it parks the thread instead of unwinding our frames. Out of line:
// a forced unwind carries no C++ object, so the handler's reference is bound
// to none, as the C++ runtime documents for this very catch. The file is
// built without the sanitizer's null-reference check for that one handler.
void run_parking_on_forced_unwind(void (*body)(void*), void* context);

template <class Body>
void call(void* body) {
  (*static_cast<Body*>(body))();
}

}  // namespace detail

template <class F>
std::invoke_result_t<F> parks_on_forced_unwind(F&& f) {
  using Result = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<Result>) {
    auto body = [&] { f(); };
    detail::run_parking_on_forced_unwind(&detail::call<decltype(body)>, &body);
  } else {
    std::optional<Result> result;
    auto body = [&] { result.emplace(f()); };
    detail::run_parking_on_forced_unwind(&detail::call<decltype(body)>, &body);
    return std::move(*result);
  }
}

template <class Ask>
bool attach_unless_ending(Ask&& ask) {
  if (!detail::may_ask()) return false;
  parks_on_forced_unwind(std::forward<Ask>(ask));
  return true;
}

template <class Ask>
void attach_or_park(Ask&& ask) {
  if (!attach_unless_ending(std::forward<Ask>(ask))) park_for_good();
}

}  // namespace tamzel::py
