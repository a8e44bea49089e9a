#include "py/worker/task_executor.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/base/try.hpp"
#include "core/model/snapshot.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/interpreter.hpp"
#include "py/engine/python_task.hpp"

namespace tamzel::py::worker {

namespace {

using runtime::executors::TaskOutcome;

TaskOutcome failure(std::string text) { return Err{runtime::text_failure(std::move(text))}; }

// The registry holding `task_id`, borrowed from `registries`; null when
// none. A containment test that raises counts as not found, unless what it
// raised passes through, which is then the answer.
PyResult<PyObject*> registry_of(const Registries& registries, std::string_view task_id) {
  for (const OwnedRef& dict : registries.dicts) {
    // A new key per probe, as each dictionary may compare keys its own way.
    PyResult<OwnedRef> key = text_to_py(task_id);
    if (!key) continue;
    const int found = PyDict_Contains(dict.get(), key->get());
    if (found < 0) TAMZEL_TRY(drop_failure());
    if (found > 0) return dict.get();
  }
  return nullptr;
}

// A fork's join task reads its input as branch results in whichever
// registered workflow names it as one.
codec::ValueForm input_form(const Registries& registries, std::string_view task_id) {
  for (const auto& def : registries.workflows) {
    if (def->tasks.is_join_task(task_id)) return codec::ValueForm::JoinInput;
  }
  return codec::ValueForm::Plain;
}

// The thread state a body thread keeps between its bodies. A thread that
// attaches without one gets a fresh state, whose first call maps a fresh
// frame stack, and loses both again when it detaches: a page-faulting map
// and an unmap (with a TLB shoot-down on every core running this process)
// per body. Held once for the thread's life, it makes each body's attach
// only the taking of the interpreter lock. Given back when the thread ends,
// unless the interpreter is gone or ending by then.
class KeptThreadState {
 public:
  KeptThreadState() {
    attach_or_park([this] { held_ = PyGILState_Ensure(); });
    detached_ = PyEval_SaveThread();
  }
  ~KeptThreadState() {
    if (interpreter_gone() || !attach_unless_ending([this] { PyEval_RestoreThread(detached_); })) return;
    PyGILState_Release(held_);
  }
  KeptThreadState(const KeptThreadState&) = delete;
  KeptThreadState& operator=(const KeptThreadState&) = delete;

 private:
  PyGILState_STATE held_{};
  PyThreadState* detached_ = nullptr;
};

// A thread that has a state of its own (one Python made, or one that is
// attached already) keeps it as it is.
void keep_thread_state() {
  thread_local std::optional<KeptThreadState> kept;
  if (!kept && PyGILState_GetThisThreadState() == nullptr) kept.emplace();
}

TaskOutcome call_attached(const Registries& registries, std::string_view task_id, const SharedBytes& input) {
  Attached attached;
  if (!attached.attached()) return failure("Failed to acquire Python GIL");
  // Every Python reference below is released before the thread detaches.
  PyResult<PyObject*> found = registry_of(registries, task_id);
  // Like such an exception from the body: nothing is recorded.
  if (!found) throw runtime::executors::WalkStopped();
  PyObject* registry = found.value();
  if (registry == nullptr) {
    return failure("Task '" + std::string(task_id) + "' not found in any workflow registry");
  }
  // A signal wait that timed out hands on an empty payload: the body gets
  // None, as from every engine.
  const SharedBytes& value = or_empty(input);
  const std::string_view text = value->empty() ? std::string_view("null") : as_text(*value);
  PyResult<Bytes> output = engine::execute_python_task(task_id, text, registry,
                                                       input_form(registries, task_id));
  if (!output) {
    // No signal handler runs on this thread and no caller waits here for
    // what the codec leaves as itself (an exception json did not give again
    // when the input was decoded or the output encoded): it is the task's
    // failure under its retry policy, as the body's own exception is. Left
    // to pass through, it would record nothing and the body would run again
    // at every lease's end.
    PyResult<std::string> text = engine::task_error_text(std::move(output).error().as_failure());
    // An exception that is not an Exception is not the task's failure: the
    // worker records nothing for it (the exception is released, attached,
    // as this unwinds).
    if (!text) throw runtime::executors::WalkStopped();
    return failure(std::move(text).value());
  }
  return share(std::move(output).value());
}

// The worker's exit hook lets running bodies end before the interpreter's
// end begins; a body the end stops anyway parks its thread.
TaskOutcome call_body(const Registries& registries, std::string_view task_id, const SharedBytes& input) {
  if (interpreter_gone()) return failure("Failed to acquire Python GIL");
  keep_thread_state();
  return parks_on_forced_unwind([&] { return call_attached(registries, task_id, input); });
}

}  // namespace

Registries::~Registries() {
  Attached attached(Attached::AtTheEnd::Skip);
  if (!attached.attached()) {
    for (OwnedRef& dict : dicts) (void)dict.release();
    return;
  }
  dicts.clear();
}

runtime::executors::SyncTaskExecutor make_worker_body(std::shared_ptr<const Registries> registries) {
  return [registries = std::move(registries)](std::string_view task_id, SharedBytes input) {
    return call_body(*registries, task_id, input);
  };
}

}  // namespace tamzel::py::worker
