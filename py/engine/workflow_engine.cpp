#include "py/engine/workflow_engine.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/log/log.hpp"
#include "core/model/context.hpp"
#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/interpreter_end.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"
#include "py/codec.hpp"
#include "py/engine/python_task.hpp"
#include "py/exceptions.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::py {

namespace {

using tamzel::log::Level;
using runtime::RuntimeError;
using runtime::executors::TaskOutcome;

using Self = NoState;

constexpr Signature kSignature{"PyWorkflowEngine", {}};

PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignature, call));
  (void)args;
  return new_instance(type, Self{});
}

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkflowEngine()"); }

// What every task call of one run shares.
struct RunEnvironment {
  std::shared_ptr<const WorkflowDef> def;
  std::shared_ptr<const std::string> workflow_id;
  std::shared_ptr<const std::string> metadata_json;  // null when the workflow has none
  PyObject* registry;                                // borrowed for the run
  // The exception that stopped the run (one that passes through), kept
  // for the caller to raise.
  std::optional<PyError>* stopped;
};

// Keeps `error` as what stops the run and unwinds the walk.
[[noreturn]] void stop_run(const RunEnvironment& env, PyError error) {
  env.stopped->emplace(std::move(error));
  throw runtime::executors::WalkStopped();
}

// One task call: the task's context installed on this thread for the call
// only (what was there before comes back, also on failure, so a run nested in
// a task body leaves the outer task's context in place), and a Python
// failure turned into its error text with the traceback.
TaskOutcome call_task(const RunEnvironment& env, std::string_view task_id, const SharedBytes& input) {
  PyResult<Bytes> output = [&] {
    TaskExecutionContext context{
        .workflow_id = env.workflow_id,
        // An in-process run has no instance of its own.
        .instance_id = env.workflow_id,
        .task_id = std::make_shared<const std::string>(task_id),
        .metadata = env.def->tasks.metadata(task_id),
        .workflow_metadata_json = env.metadata_json,
    };
    TaskContextScope scope(ContextSlot::EngineThread, std::move(context));
    return engine::execute_python_task(task_id, as_text(*input), env.registry, engine::input_form_of(*env.def, task_id));
  }();
  if (!output) {
    PyResult<std::string> text = engine::task_error_text_with_traceback(std::move(output).error());
    if (!text) stop_run(env, std::move(text).error());
    return Err{runtime::text_failure(std::move(text).value())};
  }
  return share(std::move(output).value());
}

// The walk's waits (delays, retry back-off), attached as the whole run is,
// in slices of at most a tenth of a second between which the interpreter
// runs its signal handlers: a Ctrl-C stops the run within that time.
void sleep_interruptibly(const RunEnvironment& env, Duration d) {
  using Steady = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kSlice{100};
  const std::optional<std::chrono::nanoseconds> span = runtime::steady_span(d);
  const Steady::time_point until = span ? Steady::now() + *span : Steady::time_point::max();
  for (Steady::time_point now = Steady::now(); now < until; now = Steady::now()) {
    std::this_thread::sleep_for(std::min<Steady::duration>(until - now, kSlice));
    if (PyErr_CheckSignals() < 0) stop_run(env, PyError::fetch());
  }
}

// The in-process engine tells only a codec failure apart; every other engine
// failure, a task body's included, is a task error.
PyError run_error(const RuntimeError& error) {
  const ExcKind kind = error.as<runtime::CodecError>() != nullptr ? ExcKind::DeserializationError : ExcKind::TaskError;
  return module_error(kind, error.message());
}

constexpr Param kRunParams[] = {{"workflow", true}, {"input", true}, {"task_registry", true}};
constexpr Signature kRun{"run", kRunParams};

// The whole run happens on this thread, attached to the interpreter
// throughout: task bodies, the walk, and its sleeps through delays and retry
// waits. Other Python threads run only where a body lets them. A body that
// raises KeyboardInterrupt, SystemExit or another exception that is not an
// Exception, or a signal handler that raises during a wait, stops the run
// with that very exception.
PyResult<OwnedRef> run(PyObject*, FastArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kRun, call));
  TAMZEL_TRY_ASSIGN(std::shared_ptr<const WorkflowDef> def, args.read(0, read_workflow));
  PyObject* input = args.raw(1);
  TAMZEL_TRY_ASSIGN(OwnedRef registry, args.read(2, to_dict));

  TAMZEL_TRY_ASSIGN(Bytes encoded, codec::encode_pyobject(input));
  TZ_EVENT(Level::Info, engine::kLogTarget, "starting workflow execution", {"workflow_id", def->workflow_id});

  std::optional<PyError> stopped;
  const RunEnvironment env{
      .def = def,
      .workflow_id = std::make_shared<const std::string>(def->workflow_id),
      .metadata_json = def->metadata_json ? std::make_shared<const std::string>(*def->metadata_json) : nullptr,
      .registry = registry.get(),
      .stopped = &stopped,
  };
  // A body that the interpreter's end stops (a run on a daemon thread as
  // the program exits) parks its thread before the walk's frames.
  const runtime::executors::SyncTaskExecutor executor = [&env](std::string_view task_id, SharedBytes task_input) {
    return parks_on_forced_unwind([&] { return call_task(env, task_id, task_input); });
  };
  const runtime::executors::Sleeper sleep = [&env](Duration d) { sleep_interruptibly(env, d); };
  std::optional<Result<SharedBytes, RuntimeError>> ran;
  try {
    ran.emplace(
        runtime::executors::execute_continuation_sync(*def->continuation, share(std::move(encoded)), executor, sleep));
  } catch (const runtime::executors::WalkStopped&) {
    // The exception it kept follows.
  }
  if (stopped) return Err{std::move(*stopped)};
  if (!ran) return Err{PyError::system_error("internal error: a run stopped without a reason")};
  auto& output = *ran;
  if (!output) return Err{run_error(output.error())};

  TZ_EVENT(Level::Info, engine::kLogTarget, "workflow execution completed", {"workflow_id", def->workflow_id});
  return codec::decode_to_pyobject(as_text(**output), codec::ValueForm::Plain);
}

PyMethodDef methods[] = {
    {"run", entry::fastcall_slot<run>(), entry::kFastcallFlags,
     "run($self, workflow, input, task_registry)\n--\n\n"
     "Run a workflow to completion.\n\n"
     "Args:\n"
     "    workflow: The workflow to execute\n"
     "    input: Input data for the first task\n"
     "    `task_registry`: dict mapping `task_id` -> callable\n\n"
     "Returns:\n"
     "    The final workflow output\n\n"
     "All orchestration runs inside the module; Python tasks are called directly."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorkflowEngine()\n--\n\n"
                                  "Python-exposed workflow engine.\n\n"
                                  "The module drives all execution itself; Python provides the task\n"
                                  "implementations through `run()`.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkflowEngine", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_engine_type() { return type_slot.get(); }

}  // namespace tamzel::py
