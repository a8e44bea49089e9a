// One available task from the poll to its settled outcome: checks, claim,
// lifecycle guards, the body under its deadline and the heartbeat, then
// settling.
#include <utility>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/model/context.hpp"
#include "core/log/in_span.hpp"
#include "core/model/current_task.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/telemetry/remote_parent.hpp"
#include "runtime/worker/position.hpp"
#include "runtime/worker/task_context.hpp"
#include "runtime/worker/wait_events.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using InProgress = WorkflowSnapshotState::InProgress;

// What a running task sees of its settings: the index entry's, without a
// display name or description, the priority only in its valid range.
TaskMetadata metadata_of(const TaskNodeMetadata& node) {
  TaskMetadata metadata;
  metadata.timeout = node.timeout;
  metadata.retries = node.retry_policy;
  metadata.tags = node.tags;
  metadata.version = node.version;
  if (node.priority && *node.priority < 6) metadata.priority = node.priority;
  return metadata;
}

ExecutedTask in_progress() { return ExecutedTask{WorkflowStatus::InProgress{}}; }

// Whether the stored instance still stands at this task. The poll's copy
// may be stale by the time the claim is taken: another worker may have run
// the task and moved on in between, and running it again from the old copy
// would overwrite that worker's progress.
bool still_at(const WorkflowSnapshot& stored, const TaskId& task_id) {
  const auto* state = stored.state.get_if<InProgress>();
  if (!state) return false;
  return current_task(state->position) == task_id;
}

}  // namespace

Result<std::optional<WorkflowStatus>, RuntimeError> PooledWorker::validate_task_preconditions(
    const ExternalWorkflow& workflow, const AvailableTask& task) const {
  if (!workflow.task_index->contains(task.task_id)) {
    TZ_EVENT(Level::Error, kLogTarget, "Task does not exist in workflow", {"instance_id", *task.instance_id},
             {"task_id", task.task_id.to_hex()});
    return Err(RuntimeError(WorkflowError(WorkflowError::TaskNotFound{task.task_id.to_hex()})));
  }
  return std::optional<WorkflowStatus>();
}

Async<Result<std::optional<PooledWorker::HeldTask>, RuntimeError>> PooledWorker::claim_task(
    const ExternalWorkflow& workflow, const AvailableTask& task) const {
  Result<std::optional<persistence::ClaimedState>, BackendError> claimed = std::optional<persistence::ClaimedState>();
  if (task.claimed) {
    // The poll claimed it already; the state is handed over, not copied.
    claimed = std::optional(std::move(*task.claimed));
  } else {
    claimed = co_await backend->claim_and_load(*task.instance_id, task.task_id, worker_id, store_claim_ttl());
  }
  if (!claimed) co_return Err(RuntimeError(std::move(claimed).error()));
  if (!claimed->has_value()) {
    TZ_EVENT(Level::Debug, kLogTarget, "Task was already claimed by another worker",
             {"instance_id", *task.instance_id}, {"node_id", node_id_of(*workflow.task_index, task.task_id)},
             {"task_id", task.task_id.to_hex()});
    co_return std::optional<HeldTask>();
  }
  TZ_EVENT(Level::Debug, kLogTarget, "Claim successful", {"instance_id", *task.instance_id},
           {"node_id", node_id_of(*workflow.task_index, task.task_id)}, {"task_id", task.task_id.to_hex()});
  // A takeover is how a crashed or stalled worker's task goes on: a reader
  // following one instance must see where it changed hands.
  if (const std::optional<std::string>& previous = (*claimed)->claim.taken_over_from) {
    TZ_EVENT(Level::Info, kLogTarget, "took over a lapsed claim", {"worker_id", worker_id},
             {"instance_id", *task.instance_id}, {"node_id", node_id_of(*workflow.task_index, task.task_id)},
             {"task_id", task.task_id.to_hex()}, {"previous_worker", *previous});
  }
  const persistence::Incarnation claimed_on = (*claimed)->incarnation;
  co_return std::optional(HeldTask{ActiveTaskClaim{worker_id, backend, task.instance_id, task.task_id, claimed_on,
                                                   node_id_of(*workflow.task_index, task.task_id)},
                                   std::move(**claimed)});
}

Async<void> PooledWorker::drop_unrun(const AvailableTask& task) const {
  if (!task.claimed) co_return;
  const ActiveTaskClaim claim{worker_id, backend, task.instance_id, task.task_id, task.claimed->incarnation, {}};
  co_await release_quietly(claim);
}

Async<Result<std::optional<WorkflowStatus>, RuntimeError>> PooledWorker::apply_pending_request(
    std::string_view instance_id, TaskId held_task, persistence::Incarnation held_on,
    std::optional<TaskId> at_task) const {
  // Applied only while no other worker holds the instance: one that took
  // it over (this worker's lease lapsed) or that runs its next task (this
  // worker's claim already ended with its settle) applies it itself.
  persistence::ClaimHolder holder{worker_id, held_task, held_on};
  auto applied = co_await backend->apply_requests_unless_claimed(instance_id, at_task, std::move(holder));
  if (!applied) co_return Err(RuntimeError(std::move(applied).error()));
  if (!*applied) co_return std::optional<WorkflowStatus>();
  if (**applied == persistence::SignalKind::Cancel) co_return std::optional(co_await load_cancelled_status(instance_id));
  co_return std::optional(co_await load_paused_status(instance_id));
}

Async<Result<std::optional<WorkflowStatus>, RuntimeError>> PooledWorker::check_post_claim_guards(
    const ExternalWorkflow& workflow, const HeldTask& held, const AvailableTask& task) const {
  if (!held.state.requests_may_wait) co_return std::optional<WorkflowStatus>();
  TAMZEL_CO_TRY_ASSIGN(std::optional<WorkflowStatus> status,
                       co_await apply_pending_request(*task.instance_id, task.task_id, held.state.incarnation,
                                                      task.task_id));
  if (!status) co_return status;
  const char* message = status->is<WorkflowStatus::Cancelled>() ? "Workflow was cancelled, releasing claim"
                                                                : "Workflow was paused, releasing claim";
  TZ_EVENT(Level::Info, kLogTarget, message, {"instance_id", *task.instance_id},
           {"node_id", node_id_of(*workflow.task_index, task.task_id)}, {"task_id", task.task_id.to_hex()});
  co_await release_quietly(held.claim);
  co_return status;
}

Async<WorkflowStatus> PooledWorker::load_cancelled_status(std::string_view instance_id) const {
  WorkflowStatus::Cancelled status;
  auto loaded = co_await backend->load_snapshot(instance_id);
  if (loaded) {
    if (auto details = loaded->state.cancellation_details()) {
      status.reason = std::move(details->first);
      status.cancelled_by = std::move(details->second);
    }
  }
  co_return WorkflowStatus(std::move(status));
}

Async<WorkflowStatus> PooledWorker::load_paused_status(std::string_view instance_id) const {
  WorkflowStatus::Paused status;
  auto loaded = co_await backend->load_snapshot(instance_id);
  if (loaded) {
    if (auto details = loaded->state.pause_details()) {
      status.reason = std::move(details->first);
      status.paused_by = std::move(details->second);
    }
  }
  co_return WorkflowStatus(std::move(status));
}

Async<ExecutionOutcome> PooledWorker::execute_with_deadline_ext(const ExternalWorkflow& workflow,
                                                                const TaskExecutor& executor,
                                                                const AvailableTask& task,
                                                                const ActiveTaskClaim& claim,
                                                                WorkflowSnapshot& working) const {
  const TaskNodeMetadata& node = workflow.task_index->at(task.task_id);
  std::optional<TaskDeadline> deadline;
  if (node.timeout) {
    working.set_task_deadline(task.task_id, *node.timeout);
    working.refresh_task_deadline();
    deadline = working.task_deadline;
  }
  TaskExecutionContext context{workflow.workflow_id, task.instance_id, node.id, metadata_of(node),
                               workflow.metadata_json};
  const TaskExecutor& run = workflow.executor ? workflow.executor : executor;
  Async<BodyResult> body = with_task_context(std::move(context), run(*node.id, or_empty(task.input)));
  log::Span span = TZ_SPAN(Level::Info, kLogTarget, "task", {"worker_id", worker_id},
                           {"instance_id", *claim.instance_id}, {"task_id", claim.task_id.to_hex()});
  // A running body is never cut short by the worker's stop: it is waited
  // for, and its result then gets its grace to be stored.
  std::optional<Stop::Hold> held;
  if (commands_ != nullptr) held.emplace(commands_->stop().hold());
  Result<BodyResult, RuntimeError> ran =
      co_await log::in_span(std::move(span), run_with_heartbeat(claim, std::move(deadline), std::move(body)));
  working.task_deadline.reset();
  held.reset();

  if (!ran) co_return outcome::TimedOut{std::move(ran).error()};
  BodyResult result = std::move(ran).value();
  if (auto* panicked = std::get_if<outcome::Panicked>(&result)) co_return std::move(*panicked);
  executors::TaskOutcome& body_outcome = std::get<executors::TaskOutcome>(result);
  if (!body_outcome) co_return outcome::Failed{RuntimeError::from(std::move(body_outcome).error())};
  auto output = helpers::storable_output(*backend, working, task.task_id, *node.id, std::move(body_outcome).value(),
                                         node.copies.records_only());
  if (!output) co_return outcome::Failed{std::move(output).error()};
  co_return outcome::Completed{std::move(output).value()};
}

namespace {

// The steps in order, inside the "workflow" span.
Async<Result<ExecutedTask, RuntimeError>> execute_steps(const PooledWorker& worker,
                                                          const ExternalWorkflow& workflow,
                                                          const DefinitionHash& definition_hash,
                                                          const TaskExecutor& executor, const AvailableTask& task) {
  if (task.definition_hash != definition_hash) {
    co_await worker.drop_unrun(task);
    co_return Err(RuntimeError(WorkflowError(WorkflowError::DefinitionMismatch{definition_hash, task.definition_hash})));
  }
  auto valid = worker.validate_task_preconditions(workflow, task);
  if (!valid || *valid) co_await worker.drop_unrun(task);
  TAMZEL_CO_TRY_ASSIGN(std::optional<WorkflowStatus> skipped, std::move(valid));
  if (skipped) co_return ExecutedTask{std::move(*skipped)};

  TAMZEL_CO_TRY_ASSIGN(std::optional<PooledWorker::HeldTask> held, co_await worker.claim_task(workflow, task));
  if (!held) co_return in_progress();
  auto guarded = co_await worker.check_post_claim_guards(workflow, *held, task);
  if (!guarded) {
    // Nothing ran: the task is left for the next poll, not to the lease.
    co_await release_quietly(held->claim);
    co_return Err(std::move(guarded).error());
  }
  if (*guarded) co_return ExecutedTask{std::move(**guarded)};
  std::optional<ActiveTaskClaim> claim(std::move(held->claim));
  // Computed only for an event that is logged.
  auto node_id = [&] { return node_id_of(*workflow.task_index, task.task_id); };

  // The working snapshot is the stored one as it stands now that the claim
  // is held, so nothing another worker stored meanwhile is lost.
  WorkflowSnapshot working = std::move(held->state.snapshot);
  if (!still_at(working, task.task_id)) {
    TZ_EVENT(Level::Debug, kLogTarget, "Task already completed, skipping", {"instance_id", *task.instance_id},
             {"node_id", node_id()}, {"task_id", task.task_id.to_hex()});
    co_await release_quietly(*claim);
    co_return in_progress();
  }
  // The instance's tags as stored: a hint may have come without them.
  if (!persistence::tags_allow(working.task_tags, worker.tags)) {
    co_await release_quietly(*claim);
    co_return in_progress();
  }
  ClaimFence fence =
      ClaimFence::over(worker.worker_id, task.task_id, held->state.incarnation, working, held->state.version);
  // The durable walk stores the node after a task under that node's first
  // task hint, which names a delay or a signal wait itself, and parks there
  // in a write of its own. Where that write never came (the store failed
  // it, the process ended), the instance is parked now, never run as a task.
  if (worker.waits_of(workflow).find(task.task_id)) {
    co_return co_await worker.park_at_stored_wait(workflow, task, std::move(*claim), working, fence);
  }

  ExecutionOutcome outcome;
  if (const TaskResult* recorded = working.get_task_result(task.task_id)) {
    // The body ran and its result was saved, but the worker stopped before
    // the instance moved on: go on from that result, never running it twice.
    TZ_EVENT(Level::Debug, kLogTarget, "Task already completed, moving on from its result",
             {"instance_id", *task.instance_id}, {"node_id", node_id()}, {"task_id", task.task_id.to_hex()});
    outcome = outcome::Completed{or_empty(recorded->output), true};
  } else if (worker.told_to_stop()) {
    // Told to stop before the body began: it does not begin, and the claim
    // is let go of, so another worker takes the task at once.
    co_await release_quietly(*claim);
    co_return in_progress();
  } else {
    // The input as the stored instance gives it now (a fork's branches and
    // its join take theirs from the fork), not as the poll's copy had it.
    AvailableTask current = task;
    auto input = graph::input_of(*workflow.continuation, task.task_id, working);
    if (!input) {
      co_await release_quietly(*claim);
      co_return Err(RuntimeError(std::move(input).error()));
    }
    if (*input) current.input = std::move(**input);
    log_moved_on(worker.waits_of(workflow), *workflow.task_index, *task.instance_id, task.task_id, working);
    TZ_EVENT(Level::Debug, kLogTarget, "Executing task (external)", {"instance_id", *task.instance_id},
             {"node_id", node_id()}, {"task_id", task.task_id.to_hex()});
    outcome = co_await worker.execute_with_deadline_ext(workflow, executor, current, *claim, working);
    if (stopped_the_walk(outcome)) {
      // Whoever ran the body wants out (a SystemExit, say): nothing is
      // recorded and the claim is kept until its lease lapses, so the task
      // runs again as after a crash.
      TZ_EVENT(Level::Warn, kLogTarget, "Task body stopped without an outcome, leaving its claim to lapse",
               {"instance_id", *task.instance_id}, {"node_id", node_id()}, {"task_id", task.task_id.to_hex()});
      co_return in_progress();
    }
  }
  log::Span span = TZ_SPAN(Level::Info, kLogTarget, "settle_result", {"worker_id", worker.worker_id},
                           {"instance_id", *task.instance_id}, {"task_id", task.task_id.to_hex()});
  co_return co_await log::in_span(std::move(span),
                             worker.settle_execution_result_ext(std::move(outcome), std::move(*claim),
                                                                *workflow.task_index, *workflow.continuation, task,
                                                                working, fence));
}

}  // namespace

Async<Result<ExecutedTask, RuntimeError>> PooledWorker::execute_external_task(
    const ExternalWorkflow& workflow, const DefinitionHash& definition_hash, const TaskExecutor& executor,
    const AvailableTask& task) const {
  log::Span span = TZ_SPAN_UNDER_TRACE_PARENT(task.trace_parent, Level::Info, kLogTarget, "workflow",
                                              {"worker_id", worker_id}, {"instance_id", *task.instance_id},
                                              {"task_id", task.task_id.to_hex()},
                                              {"definition_hash", definition_hash.to_hex()});
  co_return co_await log::in_span(std::move(span), execute_steps(*this, workflow, definition_hash, executor, task));
}

}  // namespace tamzel::runtime::worker
