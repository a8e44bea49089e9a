// Settling one task's outcome into the instance's snapshot: a completed
// task is recorded and the instance moved on; a failed, panicked or
// timed-out one gets another attempt while its retry policy allows one.
#include <utility>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/telemetry/trace_context.hpp"
#include "runtime/worker/position.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using InProgress = WorkflowSnapshotState::InProgress;

struct Settler {
  const PooledWorker& worker;
  ActiveTaskClaim& claim;
  const TaskIndex& task_index;
  const WorkflowContinuation& root;
  const AvailableTask& task;
  WorkflowSnapshot& working;

  std::string task_hex() const { return task.task_id.to_hex(); }

  Async<Result<WorkflowStatus, RuntimeError>> completed(SharedBytes output) {
    working.clear_retry_state(task.task_id);
    TAMZEL_CO_TRY(co_await worker.commit_task_result(task, working, std::move(claim), output, root));
    co_return co_await worker.determine_post_task_status(root, task, working, output);
  }

  // A retry when the policy allows one; otherwise the task stays where it
  // is, unfinished, and the next poll offers it again.
  Async<Result<WorkflowStatus, RuntimeError>> failed(RuntimeError error) {
    std::string text = error.message();
    if (auto retried = co_await worker.try_schedule_retry(task_index, task, working, std::move(text))) {
      co_await release_quietly(std::move(claim));
      co_return std::move(*retried);
    }
    TZ_EVENT(Level::Error, kLogTarget, "Task execution failed", {"instance_id", *task.instance_id},
             {"task_id", task_hex()}, {"error", error.message()});
    co_await release_quietly(std::move(claim));
    co_return Err(std::move(error));
  }

  Async<Result<WorkflowStatus, RuntimeError>> panicked(const std::exception_ptr& payload) {
    std::string message = extract_panic_message(payload);
    if (auto retried = co_await worker.try_schedule_retry(task_index, task, working, message)) {
      co_await release_quietly(std::move(claim));
      co_return std::move(*retried);
    }
    TZ_EVENT(Level::Error, kLogTarget, "Task panicked - releasing claim", {"instance_id", *task.instance_id},
             {"task_id", task_hex()}, {"panic", message});
    co_await release_quietly(std::move(claim));
    co_return Err(RuntimeError(WorkflowError(WorkflowError::TaskPanicked{std::move(message)})));
  }

  // Without a retry left the instance is failed, and the error stops the
  // worker (the actor loop recognises it).
  Async<Result<WorkflowStatus, RuntimeError>> timed_out(RuntimeError error) {
    std::string text = error.message();
    if (auto retried = co_await worker.try_schedule_retry(task_index, task, working, std::move(text))) {
      co_await release_quietly(std::move(claim));
      co_return std::move(*retried);
    }
    TZ_EVENT(Level::Warn, kLogTarget, "Task timed out via heartbeat — marking workflow failed, shutting down",
             {"instance_id", *task.instance_id}, {"task_id", task_hex()}, {"error", error.message()});
    working.mark_failed(error.message());
    (void)co_await worker.backend->save_snapshot(working);
    co_await release_quietly(std::move(claim));
    co_return Err(std::move(error));
  }
};

}  // namespace

Async<Result<WorkflowStatus, RuntimeError>> PooledWorker::settle_execution_result_ext(
    ExecutionOutcome outcome, ActiveTaskClaim claim, const TaskIndex& task_index, const WorkflowContinuation& root,
    const AvailableTask& task, WorkflowSnapshot& working) const {
  TZ_EVENT(Level::Debug, kLogTarget, "settling execution result");
  Settler settler{*this, claim, task_index, root, task, working};
  if (auto* done = std::get_if<outcome::Completed>(&outcome)) co_return co_await settler.completed(done->output);
  if (auto* failed = std::get_if<outcome::Failed>(&outcome)) co_return co_await settler.failed(failed->error);
  if (auto* panicked = std::get_if<outcome::Panicked>(&outcome)) {
    co_return co_await settler.panicked(panicked->payload);
  }
  co_return co_await settler.timed_out(std::get<outcome::TimedOut>(outcome).error);
}

Async<Result<void, RuntimeError>> PooledWorker::commit_task_result(const AvailableTask& task,
                                                                   WorkflowSnapshot& working, ActiveTaskClaim claim,
                                                                   const SharedBytes& output,
                                                                   const WorkflowContinuation& root) const {
  working.mark_task_completed(task.task_id, output);
  TZ_EVENT(Level::Debug, kLogTarget, "Task completed", {"instance_id", *task.instance_id},
           {"task_id", task.task_id.to_hex()});
  TAMZEL_CO_TRY(update_position_after_task(root, task.task_id, working));
  working.trace_parent = trace_context::current_trace_parent();
  if (auto saved = co_await backend->save_snapshot(working); !saved) {
    co_return Err(RuntimeError(std::move(saved).error()));
  }
  TAMZEL_CO_TRY(co_await drain_pending_signal(*task.instance_id, working));
  co_return co_await release(std::move(claim));
}

Async<Result<void, RuntimeError>> PooledWorker::drain_pending_signal(std::string_view instance_id,
                                                                     WorkflowSnapshot& working) const {
  for (;;) {
    const auto* state = working.state.get_if<InProgress>();
    const auto* waiting = state ? state->position.get_if<ExecutionPosition::AtSignal>() : nullptr;
    if (!waiting) co_return Result<void, RuntimeError>();
    const ExecutionPosition::AtSignal wait = *waiting;
    const control_flow::SignalRecorder receive = [&](WorkflowSnapshot& s, const SharedBytes& payload) {
      TZ_EVENT(Level::Debug, kLogTarget, "draining buffered signal that landed during the AtTask→AtSignal transition",
               {"instance_id", instance_id}, {"signal_name", wait.signal_name});
      s.mark_task_completed(wait.signal_id, payload);
      if (wait.next_task_id) {
        s.update_position(ExecutionPosition::AtTask{*wait.next_task_id});
      } else {
        s.mark_completed(payload);
      }
    };
    // Taken and saved as one store step: an event whose recording could not
    // be saved is still the oldest of its buffer for the wait.
    TAMZEL_CO_TRY_ASSIGN(std::optional<SharedBytes> event,
                         co_await control_flow::take_signal_event(*backend, working, wait.signal_name, receive));
    if (!event) co_return Result<void, RuntimeError>();
  }
}

Async<Result<WorkflowStatus, RuntimeError>> PooledWorker::determine_post_task_status(
    const WorkflowContinuation& root, const AvailableTask& task, WorkflowSnapshot& working,
    const SharedBytes& output) const {
  auto cancelled = co_await backend->check_and_cancel(*task.instance_id, std::nullopt);
  if (!cancelled) co_return Err(RuntimeError(std::move(cancelled).error()));
  if (*cancelled) {
    TZ_EVENT(Level::Info, kLogTarget, "Workflow was cancelled after task completion",
             {"instance_id", *task.instance_id}, {"task_id", task.task_id.to_hex()});
    co_return co_await load_cancelled_status(*task.instance_id);
  }
  auto paused = co_await backend->check_and_pause(*task.instance_id);
  if (!paused) co_return Err(RuntimeError(std::move(paused).error()));
  if (*paused) {
    TZ_EVENT(Level::Info, kLogTarget, "Workflow was paused after task completion", {"instance_id", *task.instance_id},
             {"task_id", task.task_id.to_hex()});
    co_return co_await load_paused_status(*task.instance_id);
  }
  if (is_workflow_complete(root, working)) {
    TZ_EVENT(Level::Info, kLogTarget, "Workflow complete", {"instance_id", *task.instance_id},
             {"task_id", task.task_id.to_hex()});
    working.mark_completed(output);
    if (auto saved = co_await backend->save_snapshot(working); !saved) {
      co_return Err(RuntimeError(std::move(saved).error()));
    }
    co_return WorkflowStatus(WorkflowStatus::Completed{});
  }
  TZ_EVENT(Level::Debug, kLogTarget, "Task completed, workflow continues", {"instance_id", *task.instance_id},
           {"task_id", task.task_id.to_hex()});
  co_return WorkflowStatus(WorkflowStatus::InProgress{});
}

}  // namespace tamzel::runtime::worker
