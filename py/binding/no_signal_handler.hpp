#pragma once
// Asking Python something where no signal handler can interfere. The
// interpreter runs signal handlers on the main thread of the main
// interpreter only, between two steps of whatever Python code runs there: a
// handler's exception can surface inside any call made on that thread, as
// if that call had raised it. On any other thread nothing but the code
// called raises. So a question asked on another thread is answered by the
// code asked alone: from the main thread it goes to a thread of its own,
// while the main thread waits; anywhere else it is asked right there.
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "py/binding/interpreter.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

// Whether the interpreter may run a signal handler on the calling thread
// (attached): the main thread of the main interpreter.
bool signal_handlers_run_here();

// Calls `ask` attached on a thread where no signal handler runs and gives
// its answer, which must hold nothing of Python. `ask` owns whatever it
// needs (references included) and is destroyed right after the call,
// attached, on the thread that called it; on a thread that never got to
// attach (the interpreter ending) it is left to the process's end, with
// what it holds.
//
// The main thread waits detached and lets its signal handlers run about
// every tenth of a second, as every wait of ours does: the first exception
// one raises is the Err, at once, and the question is left to finish on its
// own. No answer (nullopt) when no thread could ask: the interpreter is
// ending, or no thread could be started.
template <class Ask>
PyResult<std::optional<std::invoke_result_t<Ask&>>> ask_where_no_signal_handler_runs(Ask ask);

namespace detail {

// How a job on a thread of its own went, as its caller saw it.
struct OwnThreadRun {
  bool started = false;
  // A signal handler's exception that ended the wait before the job did.
  std::optional<PyError> interrupted;
};

// Starts a thread that attaches, marks itself as working for the runtimes
// the calling thread works for (a blocking call there on one of them would
// wait for this very wait, and is refused instead), calls `job` and
// detaches; the calling thread (attached) waits for it as described above.
// `job` is never called when the thread cannot attach.
OwnThreadRun run_on_own_thread(std::function<void()> job);

}  // namespace detail

template <class Ask>
PyResult<std::optional<std::invoke_result_t<Ask&>>> ask_where_no_signal_handler_runs(Ask ask) {
  using Answer = std::invoke_result_t<Ask&>;
  if (!signal_handlers_run_here()) return std::optional<Answer>(ask());
  // Shared with the thread, which may outlive this call; the question is
  // the thread's to destroy, attached, once asked.
  auto answer = std::make_shared<std::optional<Answer>>();
  Ask* question = new Ask(std::move(ask));
  detail::OwnThreadRun run = detail::run_on_own_thread([answer, question] {
    *answer = (*question)();
    delete question;
  });
  if (!run.started) {
    delete question;
    return std::optional<Answer>();
  }
  if (run.interrupted) return Err{std::move(*run.interrupted)};
  return std::move(*answer);
}

}  // namespace tamzel::py
