#include "py/durable_engine/task_executor.hpp"

#include <optional>
#include <utility>

#include "core/model/context.hpp"
#include "py/binding/interpreter.hpp"
#include "py/durable_engine/stored_values.hpp"
#include "py/engine/python_task.hpp"

namespace tamzel::py::durable_engine {

namespace {

using runtime::executors::TaskOutcome;

// What every call of one walk's executor shares.
struct ExecutorEnv {
  PyObject* registry;  // borrowed, see make_task_executor
  std::shared_ptr<const WorkflowDef> def;
  std::shared_ptr<const std::string> workflow_id;
  std::shared_ptr<const std::string> instance_id;
  std::shared_ptr<const std::string> metadata_json;  // null when the workflow has none
  BodyHost host;
};

// A body call's end: its outcome, or none when the call stopped the run.
using BodyEnd = std::optional<TaskOutcome>;

BodyEnd call_attached(const ExecutorEnv& env, std::string_view task_id, const SharedBytes& input) {
  TaskExecutionContext context{
      .workflow_id = env.workflow_id,
      .instance_id = env.instance_id,
      .task_id = std::make_shared<const std::string>(task_id),
      .metadata = env.def->tasks.metadata(task_id),
      .workflow_metadata_json = env.metadata_json,
  };
  // Once the interpreter is ending the thread parks here: the run stops at
  // its last saved step, as a Ctrl-C stops it, for a resume. So it does
  // when the interpreter is gone: the end of the process is never the
  // task's failure, and this call can never return to Python.
  Attached attached;
  if (!attached.attached()) park_for_good();
  // Declared after the attachment, so the context goes back and every Python
  // reference is released before the thread detaches, also when unwinding.
  TaskContextScope scope(ContextSlot::EngineThread, std::move(context));
  // An exception that passes through is kept by the interruption, which
  // stops the run: nothing is recorded for this body.
  auto stop = [&env](PyError error) -> BodyEnd {
    env.host.interruption->stop(std::move(error));
    return std::nullopt;
  };
  auto failed = [&stop](PyError error) -> BodyEnd {
    PyResult<std::string> text = engine::task_error_text(std::move(error));
    if (!text) return stop(std::move(text).error());
    return TaskOutcome(Err{runtime::text_failure(std::move(text).value())});
  };
  PyResult<OwnedRef> body = engine::find_task_body(task_id, env.registry);
  if (!body) return failed(std::move(body).error());
  PyResult<OwnedRef> argument =
      engine::decode_task_input(task_id, as_text(*input), engine::input_form_of(*env.def, task_id));
  if (!argument) {
    // Empty bytes are what a signal wait that timed out hands on; reading
    // them is the task's own failure, as in every engine. Any other input
    // was read back from the store, where this module wrote it as JSON.
    if (input->empty()) return failed(std::move(argument).error());
    PyResult<BackendError> bad = undecodable_stored_value("input of task '" + std::string(task_id) + "'",
                                                          *env.instance_id, std::move(argument).error());
    if (!bad) return stop(std::move(bad).error());
    return TaskOutcome(Err{std::make_unique<runtime::StoredValueError>(std::move(bad).value())});
  }
  PyResult<Bytes> output = engine::call_task_body(task_id, body->get(), argument->get());
  if (!output) return failed(std::move(output).error());
  return TaskOutcome(share(std::move(output).value()));
}

BodyEnd call_body(const ExecutorEnv& env, std::string_view task_id, const SharedBytes& input) {
  if (env.host.interruption->stopped()) return std::nullopt;
  // A body the interpreter's end stops parks its thread (with the run).
  return parks_on_forced_unwind([&] { return call_attached(env, task_id, input); });
}

// On the host thread the body usually runs to its end at the operation's
// first resumption; else the operation waits for the host to run it.
Async<TaskOutcome> call_task(std::shared_ptr<const ExecutorEnv> env, std::string task_id, SharedBytes input) {
  auto job = [env, task_id = std::move(task_id), input = std::move(input)] { return call_body(*env, task_id, input); };
  runtime::ObjectRuntime& runtime = *env->host.runtime;
  std::optional<BodyEnd> end = runtime.try_here(env->host.thread, job);
  if (!end) end.emplace(co_await runtime.run_on<BodyEnd>(env->host.thread, job));
  if (!*end) throw runtime::executors::WalkStopped();
  co_return std::move(**end);
}

}  // namespace

runtime::executors::TaskExecutor make_task_executor(PyObject* registry, std::shared_ptr<const WorkflowDef> def,
                                                    std::string instance_id, BodyHost host) {
  auto env = std::make_shared<const ExecutorEnv>(ExecutorEnv{
      .registry = registry,
      .def = def,
      .workflow_id = std::make_shared<const std::string>(def->workflow_id),
      .instance_id = std::make_shared<const std::string>(std::move(instance_id)),
      .metadata_json = def->metadata_json ? std::make_shared<const std::string>(*def->metadata_json) : nullptr,
      .host = host,
  });
  return [env](std::string_view task_id, SharedBytes input) {
    return call_task(env, std::string(task_id), std::move(input));
  };
}

}  // namespace tamzel::py::durable_engine
