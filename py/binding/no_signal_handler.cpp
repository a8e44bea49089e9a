#include "py/binding/no_signal_handler.hpp"

#include <future>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/thread_name.hpp"
#include "runtime/async/driving_marker.hpp"
#include "runtime/async/object_runtime.hpp"

namespace tamzel::py {

namespace {

// Calls `job` marked as working for each of `runtimes`.
void working_for(std::span<const runtime::ObjectRuntime* const> runtimes, const std::function<void()>& job) {
  if (runtimes.empty()) return job();
  const runtime::DrivingRuntime mark(*runtimes.front());
  working_for(runtimes.subspan(1), job);
}

// The interpreter's own record of its main thread (the one that forked, in
// a child process), which is what decides where handlers run; read without
// running Python code (from sys.modules, and a C function), so no handler
// runs meanwhile. None when it cannot be had.
std::optional<unsigned long> main_thread_ident() {
  OwnedRef name = OwnedRef::steal(PyUnicode_FromString("_thread"));
  OwnedRef module = name ? OwnedRef::steal(PyImport_GetModule(name.get())) : OwnedRef();
  OwnedRef ident =
      module ? OwnedRef::steal(PyObject_CallMethod(module.get(), "_get_main_thread_ident", nullptr)) : OwnedRef();
  const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
  if (!ident || PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return value;
}

}  // namespace

// A thread that cannot tell counts as one where handlers run, which only
// costs a thread.
bool signal_handlers_run_here() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) return false;
  const std::optional<unsigned long> main = main_thread_ident();
  return !main || *main == PyThread_get_thread_ident();
}

namespace detail {

OwnThreadRun run_on_own_thread(std::function<void()> job) {
  // Told by the job's thread, to whoever still waits.
  std::promise<void> ending;
  std::future<void> ended = ending.get_future();
  std::vector<const runtime::ObjectRuntime*> runtimes = runtime::DrivingRuntime::of_this_thread();
  OwnThreadRun run;
  Detached detached;
  std::thread thread;
  try {
    thread = std::thread([ending = std::move(ending), job = std::move(job), runtimes = std::move(runtimes)]() mutable {
      set_current_thread_name("tamzel-asking");
      {
        Attached attached(Attached::AtTheEnd::Skip);
        if (attached.attached()) parks_on_forced_unwind([&] { working_for(runtimes, job); });
      }
      ending.set_value();
    });
  } catch (const std::system_error&) {
    return run;
  }
  run.started = true;
  // The main thread lets its signal handlers run as often as a runtime's
  // waits do.
  while (ended.wait_for(runtime::ObjectRuntime::kPollPeriod) != std::future_status::ready) {
    run.interrupted = raised_by_signal_handler(detached);
    if (run.interrupted) break;
  }
  if (run.interrupted) {
    // The job goes on; what it holds is its own, and it ends by itself.
    thread.detach();
  } else {
    thread.join();
  }
  return run;
}

}  // namespace detail

}  // namespace tamzel::py
