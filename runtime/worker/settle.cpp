// Settling one task's outcome into the instance's snapshot: a completed
// task is recorded and the instance moved on (and completed when nothing is
// left); a failed, panicked or timed-out one gets another attempt while its
// retry policy allows one, and otherwise fails the instance with its error,
// as the durable engine does. Every save is fenced by the worker's claim and
// the stored state it last saw: a worker that lost its claim, or whose
// instance someone else moved on, discards its outcome instead of
// overwriting newer state.
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/telemetry/trace_context.hpp"
#include "runtime/worker/position.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/wait_events.hpp"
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
  ClaimFence& fence;

  std::string task_hex() const { return task.task_id.to_hex(); }
  std::string node_id() const { return node_id_of(task_index, task.task_id); }

  Async<Result<ExecutedTask, RuntimeError>> completed(SharedBytes output, bool ran_here) {
    working.clear_retry_state(task.task_id);
    // A copy goes to the commit: the claim stays in hand should the commit
    // be refused. (Named: GCC 12 destroys a class temporary of a co_await's
    // full-expression twice.)
    ActiveTaskClaim committing = claim;
    auto committed =
        co_await worker.commit_task_result(task, working, std::move(committing), output, root, task_index, fence);
    if (!committed) {
      RuntimeError error = std::move(committed).error();
      co_return co_await not_committed(std::move(error));
    }
    const persistence::SettledSave saved = *committed;
    if (!saved.written) co_return ExecutedTask{WorkflowStatus::InProgress{}};
    WorkflowStatus after =
        co_await worker.determine_post_task_status(task, node_id(), working, fence.incarnation, saved.requests_may_wait);
    co_return ExecutedTask{std::move(after), ran_here};
  }

  // Another attempt while the policy allows one; otherwise the instance
  // fails with `error`, which is also what the caller reports.
  Async<Result<ExecutedTask, RuntimeError>> give_up_or_retry(RuntimeError error, Level level, const char* message,
                                                            const char* field, std::string text) {
    auto retried = co_await worker.try_schedule_retry(task_index, task, working, error.message(), fence, claim);
    if (!retried) co_return co_await worker.settle_unsaved(working, fence, claim, std::move(retried).error());
    if (*retried) co_return ExecutedTask{std::move(**retried)};
    // A timeout is the task's lateness, logged as a warning; failures as errors.
    if (level == Level::Warn) {
      TZ_EVENT(Level::Warn, kLogTarget, message, {"instance_id", *task.instance_id}, {"node_id", node_id()},
               {"task_id", task_hex()}, {field, std::move(text)});
    } else {
      TZ_EVENT(Level::Error, kLogTarget, message, {"instance_id", *task.instance_id}, {"node_id", node_id()},
               {"task_id", task_hex()}, {field, std::move(text)});
    }
    co_return co_await worker.fail_claimed(working, fence, claim, std::move(error));
  }

  // A commit the store refused for the instance's own data wrote nothing.
  // Left as it is, the claim would lapse and the body run again, to meet the
  // same refusal; instead, from the state the claim covers: refused as too
  // large to keep (the state the task moves the instance to holds more than
  // the output's own check counted), the task has failed with the refusal,
  // as an output that fails its check does, and is tried again under its
  // policy; refused by the server (a constraint or a trigger on the
  // instance's row), whatever the body gave would be refused alike, and the
  // instance fails with the server's refusal.
  Async<Result<ExecutedTask, RuntimeError>> not_committed(RuntimeError error) {
    if (!helpers::refused_for_the_instance(error)) co_return Err(std::move(error));
    auto stored = co_await worker.backend->load_snapshot(*task.instance_id);
    if (!stored) co_return Err(std::move(error));
    working = std::move(stored).value();
    if (!helpers::refused_as_too_large(error)) {
      co_return co_await worker.fail_claimed(working, fence, claim, std::move(error));
    }
    RuntimeError failure = RuntimeError::from(text_failure(error.message()));
    co_return co_await failed(std::move(failure));
  }

  Async<Result<ExecutedTask, RuntimeError>> failed(RuntimeError error) {
    std::string text = error.message();
    co_return co_await give_up_or_retry(std::move(error), Level::Error, "Task execution failed", "error",
                                        std::move(text));
  }

  Async<Result<ExecutedTask, RuntimeError>> panicked(const std::exception_ptr& payload) {
    std::string message = extract_panic_message(payload);
    RuntimeError error(WorkflowError(WorkflowError::TaskPanicked{message}));
    co_return co_await give_up_or_retry(std::move(error), Level::Error, "Task panicked - releasing claim", "panic",
                                        std::move(message));
  }

  Async<Result<ExecutedTask, RuntimeError>> timed_out(RuntimeError error) {
    std::string text = error.message();
    co_return co_await give_up_or_retry(std::move(error), Level::Warn,
                                        "Task timed out via heartbeat — marking workflow failed", "error",
                                        std::move(text));
  }
};

// After a save that moved the instance on: where it parked. Where the
// store ended the wait the save parked at in the same step, with a payload
// sent before (or failed the instance there), the instance never rested at
// the wait: `working` becomes what the store wrote, and what follows is told
// from where it stands.
void take_settled_move(std::string_view instance_id, const TaskIndex& index, WorkflowSnapshot& working,
                       persistence::SettledSave& saved) {
  if (!saved.written) return;
  if (!saved.written_instead) {
    log_parked(instance_id, index, working);
    return;
  }
  if (saved.took_event) {
    const ExecutionPosition::AtSignal* waiting = working.signal_wait();
    TZ_EVENT(Level::Debug, kLogTarget, "draining buffered signal that landed during the AtTask→AtSignal transition",
             {"instance_id", instance_id}, {"signal_name", waiting ? waiting->signal_name : std::string()});
  }
  working = std::move(*std::exchange(saved.written_instead, nullptr));
}

}  // namespace

Async<void> PooledWorker::pause_before_save() const {
  if (!save_delay) co_return;
  boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, steady_span(*save_delay));
  co_await pause.async_wait(boost::asio::use_awaitable);
}

Async<void> PooledWorker::discard_unwritten(std::string_view instance_id, const ActiveTaskClaim& claim) const {
  TZ_EVENT(Level::Warn, kLogTarget, "claim lost or instance moved on by another writer; outcome discarded",
           {"worker_id", worker_id}, {"instance_id", instance_id}, {"node_id", claim.node_text()},
           {"task_id", claim.task_id.to_hex()});
  // Still held when another writer moved the instance: nobody else would
  // end the lease before it runs out.
  co_await release_quietly(claim);
}

Async<Result<persistence::SettledSave, RuntimeError>> PooledWorker::save_claimed(
    WorkflowSnapshot& working, ClaimFence& fence, std::vector<TaskResult> outputs, ActiveTaskClaim& claim,
    persistence::ClaimAfterSave after) const {
  // Named: GCC 12 destroys a class temporary of a co_await's full-expression twice.
  const SettleAttempt attempt = [&] { return backend->settle_claimed_snapshot(working, fence, outputs, after); };
  TAMZEL_CO_TRY_ASSIGN(const persistence::SettledSave saved, co_await write_settle(claim, working, fence, after, attempt));
  if (!saved.written) {
    co_await discard_unwritten(working.instance_id, claim);
  } else if (after == persistence::ClaimAfterSave::Keep && working.state.is<InProgress>()) {
    // The next save under this claim is fenced by the state just written.
    fence = ClaimFence::over(worker_id, fence.task_id, fence.incarnation, working, fence.stored_version);
  }
  co_return saved;
}

Async<Result<ExecutedTask, RuntimeError>> PooledWorker::fail_claimed(WorkflowSnapshot& working, ClaimFence& fence,
                                                                     ActiveTaskClaim& claim, RuntimeError error) const {
  working.mark_failed(error.message());
  auto saved = co_await save_claimed(working, fence, {}, claim);
  if (saved) co_return Err(std::move(error));
  // Refused too: the store keeps nothing more of the instance. The claim is
  // left to run out rather than let go of, so that no worker takes the
  // instance and runs its body again meanwhile; the store sets it aside.
  if (!helpers::refused_for_the_instance(saved.error())) co_await release_quietly(claim);
  co_return Err(std::move(saved).error());
}

Async<Result<ExecutedTask, RuntimeError>> PooledWorker::settle_unsaved(WorkflowSnapshot& working, ClaimFence& fence,
                                                                       ActiveTaskClaim& claim,
                                                                       RuntimeError error) const {
  if (helpers::refused_for_the_instance(error)) {
    co_return co_await fail_claimed(working, fence, claim, std::move(error));
  }
  co_await release_quietly(claim);
  co_return Err(std::move(error));
}

Async<Result<persistence::SettledSave, RuntimeError>> PooledWorker::save_finishing(
    const WorkflowSnapshot& last_in_progress, const WorkflowSnapshot& finished, ClaimFence& fence,
    std::vector<TaskResult> outputs, ActiveTaskClaim& claim) const {
  const SettleAttempt attempt = [&] {
    return backend->settle_finishing_snapshot(last_in_progress, finished, fence, outputs);
  };
  TAMZEL_CO_TRY_ASSIGN(const persistence::SettledSave saved, co_await write_settle(claim, finished, fence, persistence::ClaimAfterSave::Release, attempt));
  if (!saved.written) co_await discard_unwritten(finished.instance_id, claim);
  co_return saved;
}

Async<Result<ExecutedTask, RuntimeError>> PooledWorker::settle_execution_result_ext(
    ExecutionOutcome outcome, ActiveTaskClaim claim, const TaskIndex& task_index, const WorkflowContinuation& root,
    const AvailableTask& task, WorkflowSnapshot& working, ClaimFence& fence) const {
  Settler settler{*this, claim, task_index, root, task, working, fence};
  TZ_EVENT(Level::Debug, kLogTarget, "settling execution result", {"instance_id", *task.instance_id},
           {"node_id", settler.node_id()}, {"task_id", settler.task_hex()});
  if (auto* done = std::get_if<outcome::Completed>(&outcome)) {
    co_return co_await settler.completed(done->output, !done->already_stored);
  }
  if (auto* failed = std::get_if<outcome::Failed>(&outcome)) co_return co_await settler.failed(failed->error);
  if (auto* panicked = std::get_if<outcome::Panicked>(&outcome)) {
    co_return co_await settler.panicked(panicked->payload);
  }
  co_return co_await settler.timed_out(std::get<outcome::TimedOut>(outcome).error);
}

Async<Result<persistence::SettledSave, RuntimeError>> PooledWorker::commit_task_result(
    const AvailableTask& task, WorkflowSnapshot& working, ActiveTaskClaim claim, const SharedBytes& output,
    const WorkflowContinuation& root, const TaskIndex& task_index, ClaimFence& fence) const {
  working.mark_task_completed(task.task_id, output);
  TZ_EVENT(Level::Debug, kLogTarget, "Task completed", {"instance_id", *task.instance_id},
           {"node_id", node_id_of(task_index, task.task_id)}, {"task_id", task.task_id.to_hex()});
  TAMZEL_CO_TRY_ASSIGN(const graph::Next next, move_after_task(root, task.task_id, working));
  working.trace_parent = trace_context::current_trace_parent();
  // The result is stored beside the snapshot when a move records a later
  // one (a delay's pass-through value) as the last completed task.
  std::vector<TaskResult> outputs;
  if (const auto* state = working.state.get_if<InProgress>(); state && state->last_completed_task_id != task.task_id) {
    outputs.push_back(TaskResult{task.task_id, output});
  }
  if (next.kind == graph::Next::Kind::End) {
    // A finished run's results are read from its last version in progress,
    // so that version must hold this task's result: the store saves it with
    // the version that ends the run and the release, in one step where it
    // can. Where it takes two, a worker that stops between them leaves the
    // last task with its result at the position, and the next worker
    // finishes the instance from there.
    WorkflowSnapshot finished = working;
    finished.mark_completed(working.get_last_task_output().value_or(output));
    TAMZEL_CO_TRY_ASSIGN(const persistence::SettledSave saved,
                         co_await save_finishing(working, finished, fence, std::move(outputs), claim));
    // Held back by a request, the instance stays in progress at this task
    // with its result, for the request to take it.
    if (saved.written && !saved.held_for_request) working = std::move(finished);
    co_return saved;
  }
  TAMZEL_CO_TRY_ASSIGN(persistence::SettledSave saved,
                       co_await save_claimed(working, fence, std::move(outputs), claim));
  take_settled_move(*task.instance_id, task_index, working, saved);
  co_return saved;
}

Async<Result<ExecutedTask, RuntimeError>> PooledWorker::park_at_stored_wait(const ExternalWorkflow& workflow,
                                                                            const AvailableTask& task,
                                                                            ActiveTaskClaim claim,
                                                                            WorkflowSnapshot& working,
                                                                            ClaimFence& fence) const {
  const TaskIndex& index = *workflow.task_index;
  auto parked = worker::park_at_stored_wait(*workflow.continuation, task.task_id, working);
  if (!parked || parked->kind == graph::Next::Kind::NotForWorkers) {
    // Never failed for it: the durable engine's resume still carries it on.
    TZ_EVENT(Level::Warn, kLogTarget, "instance stands at a node pooled workers cannot run; left as it is",
             {"instance_id", *task.instance_id}, {"node_id", node_id_of(index, task.task_id)},
             {"reason", parked ? parked->reason : parked.error().message()});
    co_await release_quietly(claim);
    co_return ExecutedTask{WorkflowStatus::InProgress{}};
  }
  TZ_EVENT(Level::Info, kLogTarget, "instance stood at a wait it was never parked at; parking it there",
           {"instance_id", *task.instance_id}, {"node_id", node_id_of(index, task.task_id)});
  working.trace_parent = trace_context::current_trace_parent();
  auto saved = co_await save_claimed(working, fence, {}, claim);
  // Nothing ran that a later claim would lose: the next poll parks it,
  // unless the store refuses the park for the instance's own data.
  if (!saved) co_return co_await settle_unsaved(working, fence, claim, std::move(saved).error());
  take_settled_move(*task.instance_id, index, working, *saved);
  // A payload buffered for the wait may have ended the run at once.
  co_return ExecutedTask{working.state.as_terminal_status().value_or(WorkflowStatus::InProgress{})};
}

Async<WorkflowStatus> PooledWorker::determine_post_task_status(const AvailableTask& task, std::string_view node_id,
                                                               WorkflowSnapshot& working,
                                                               persistence::Incarnation held_on,
                                                               bool requests_may_wait) const {
  if (working.state.is<WorkflowSnapshotState::Completed>()) {
    TZ_EVENT(Level::Info, kLogTarget, "Workflow complete", {"instance_id", *task.instance_id}, {"node_id", node_id},
             {"task_id", task.task_id.to_hex()});
    co_return WorkflowStatus(WorkflowStatus::Completed{});
  }
  // Failed by the store where it could not move the instance on (it logged
  // why): nothing continues, and no request has anything left to take.
  if (const auto* failed = working.state.get_if<WorkflowSnapshotState::Failed>()) {
    co_return WorkflowStatus(WorkflowStatus::Failed{failed->error});
  }
  if (requests_may_wait) {
    auto asked = co_await apply_pending_request(*task.instance_id, task.task_id, held_on, std::nullopt);
    if (!asked) {
      TZ_EVENT(Level::Warn, kLogTarget, "could not look for a pause or cancel after the task; the next poll applies it",
               {"instance_id", *task.instance_id}, {"node_id", node_id}, {"task_id", task.task_id.to_hex()},
               {"error", asked.error().message()});
      co_return WorkflowStatus(WorkflowStatus::InProgress{});
    }
    if (const std::optional<WorkflowStatus>& applied = *asked) {
      const char* message = applied->is<WorkflowStatus::Cancelled>() ? "Workflow was cancelled after task completion"
                                                                     : "Workflow was paused after task completion";
      TZ_EVENT(Level::Info, kLogTarget, message, {"instance_id", *task.instance_id}, {"node_id", node_id},
               {"task_id", task.task_id.to_hex()});
      co_return *applied;
    }
  }
  TZ_EVENT(Level::Debug, kLogTarget, "Task completed, workflow continues", {"instance_id", *task.instance_id},
           {"node_id", node_id}, {"task_id", task.task_id.to_hex()});
  co_return WorkflowStatus(WorkflowStatus::InProgress{});
}

}  // namespace tamzel::runtime::worker
