#include "py/durable_engine/durable_walk.hpp"

#include "core/log/log.hpp"
#include "py/durable_engine/log_target.hpp"
#include "py/durable_engine/task_executor.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/execution/lifecycle.hpp"
#include "runtime/execution/run_writes.hpp"

namespace tamzel::py::durable_engine {

namespace {

using runtime::lifecycle::ResumeOutcome;
using tamzel::log::Level;

// `fence` stands where the run created or loaded the instance: every write
// of the walk and of its finalization lands only over what the run itself
// last read or wrote.
Async<WalkReport> walk_and_finalize(persistence::Store& store, std::shared_ptr<const WorkflowDef> def,
                                    WorkflowSnapshot& snapshot, SharedBytes input, PyObject* registry,
                                    BodyHost host, persistence::RunFence& fence) {
  const runtime::executors::TaskExecutor executor = make_task_executor(registry, def, snapshot.instance_id, host);
  runtime::Clock& clock = host.interruption->clock();
  auto walked = co_await runtime::executors::execute_continuation_with_checkpointing(
      *def->continuation, snapshot, std::move(input), store, executor, clock, def->task_index, &fence);
  co_return co_await runtime::lifecycle::finalize_execution(store, snapshot, std::move(walked), clock, &fence);
}

// A completed instance's final output, read again as one of the run's calls;
// none when the instance is gone or no longer completed by now.
Async<std::optional<SharedBytes>> reread_final_output(persistence::Store& store, std::string_view instance_id,
                                                      runtime::Clock& clock, persistence::RunFence& fence) {
  runtime::RunWrites calls(store, clock, &fence);
  auto loaded = co_await calls.load(instance_id);
  if (!loaded) co_return std::nullopt;
  const auto* completed = loaded->state.get_if<WorkflowSnapshotState::Completed>();
  if (completed == nullptr) co_return std::nullopt;
  co_return completed->final_output;
}

}  // namespace

Async<WalkReport> run_new_instance(persistence::Store& store, std::shared_ptr<const WorkflowDef> def,
                                   std::string_view instance_id, TaskHint first_task, ConflictPolicy policy,
                                   SharedBytes input, PyObject* registry, BodyHost host,
                                   persistence::RunFence& fence) {
  auto created = co_await runtime::lifecycle::create_instance(store, instance_id, def->definition_hash,
                                                              std::move(first_task), policy, input,
                                                              host.interruption->clock(), &fence);
  if (!created) co_return Err(std::move(created).error());
  // Another caller created the id first (under "use_existing"): its
  // instance is reported, nothing is run.
  if (auto* existing = std::get_if<StatusReport>(&created.value())) co_return std::move(*existing);
  WorkflowSnapshot& snapshot = std::get<WorkflowSnapshot>(created.value());
  co_return co_await walk_and_finalize(store, std::move(def), snapshot, std::move(input), registry, host, fence);
}

Async<WalkReport> resume_instance(persistence::Store& store, std::shared_ptr<const WorkflowDef> def,
                                  std::string_view instance_id, PyObject* registry, BodyHost host) {
  persistence::RunFence fence;
  runtime::Clock& clock = host.interruption->clock();
  auto prepared = co_await runtime::lifecycle::prepare_resume(store, instance_id, def->definition_hash, clock, &fence);
  if (!prepared) co_return Err(std::move(prepared).error());
  auto outcome = std::move(prepared).value().value;
  if (auto* ready = std::get_if<ResumeOutcome::Ready>(&outcome)) {
    co_return co_await walk_and_finalize(store, std::move(def), ready->snapshot, std::move(ready->input), registry,
                                         host, fence);
  }
  if (auto* terminal = std::get_if<ResumeOutcome::AlreadyTerminal>(&outcome)) {
    TZ_EVENT(Level::Debug, kLogTarget, "workflow already terminal", {"instance_id", instance_id},
             {"status", log::Debug{terminal->status.debug_text()}});
    std::optional<SharedBytes> output;
    if (terminal->status.is<WorkflowStatus::Completed>()) {
      output = co_await reread_final_output(store, instance_id, clock, fence);
    }
    co_return StatusReport{std::move(terminal->status), std::move(output)};
  }
  if (auto* paused = std::get_if<ResumeOutcome::Paused>(&outcome)) {
    TZ_EVENT(Level::Debug, kLogTarget, "workflow is paused, cannot resume", {"instance_id", instance_id});
    co_return StatusReport{std::move(paused->status), std::nullopt};
  }
  auto& not_ready = std::get<ResumeOutcome::NotReady>(outcome);
  TZ_EVENT(Level::Debug, kLogTarget, "workflow not ready to resume", {"instance_id", instance_id},
           {"status", log::Debug{not_ready.status.debug_text()}});
  // A parked last node that was due has just completed the instance: its
  // caller gets the final output, as any later resume or status query does.
  std::optional<SharedBytes> output;
  if (not_ready.status.is<WorkflowStatus::Completed>()) {
    output = co_await reread_final_output(store, instance_id, clock, fence);
  }
  co_return StatusReport{std::move(not_ready.status), std::move(output)};
}

}  // namespace tamzel::py::durable_engine
