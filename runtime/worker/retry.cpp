// Scheduling another attempt of a failed task: recorded in the snapshot with
// the time from which a poll may offer the task again.
#include "core/log/log.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

Async<Result<std::optional<WorkflowStatus>, RuntimeError>> PooledWorker::try_schedule_retry(
    const TaskIndex& task_index, const AvailableTask& task, WorkflowSnapshot& working, std::string error,
    ClaimFence& fence, ActiveTaskClaim& claim) const {
  using Answer = Result<std::optional<WorkflowStatus>, RuntimeError>;
  const auto entry = task_index.find(task.task_id);
  if (entry == task_index.end()) co_return Answer(std::nullopt);
  // The walk's rule, so that both engines run a body equally often.
  if (!helpers::may_retry(entry->second.retry_policy, working.get_retry_state(task.task_id))) {
    co_return Answer(std::nullopt);
  }
  const RetryPolicy& policy = *entry->second.retry_policy;
  const UtcInstant next_retry_at = working.record_retry(task.task_id, policy, error, worker_id);
  working.task_deadline.reset();
  // An attempt that is not stored is not scheduled: the failure is the
  // caller's to report, and the next poll finds the task as it was.
  auto saved = co_await save_claimed(working, fence, {}, claim);
  if (!saved) co_return Err(std::move(saved).error());
  if (!saved->written) co_return Answer(std::optional<WorkflowStatus>(WorkflowStatus::InProgress{}));
  TZ_EVENT(log::Level::Info, kLogTarget, "Scheduling retry", {"instance_id", *task.instance_id},
           {"node_id", *entry->second.id}, {"task_id", task.task_id.to_hex()},
           {"attempt", working.get_retry_state(task.task_id)->attempts}, {"max_retries", policy.max_retries},
           {"next_retry_at", next_retry_at.display()}, {"error", std::move(error)});
  co_return Answer(std::optional<WorkflowStatus>(WorkflowStatus::InProgress{}));
}

}  // namespace tamzel::runtime::worker
