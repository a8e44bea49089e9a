// Scheduling another attempt of a failed task: recorded in the snapshot with
// the time from which a poll may offer the task again.
#include "core/log/log.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

Async<std::optional<WorkflowStatus>> PooledWorker::try_schedule_retry(const TaskIndex& task_index,
                                                                      const AvailableTask& task,
                                                                      WorkflowSnapshot& working,
                                                                      std::string error) const {
  const auto entry = task_index.find(task.task_id);
  if (entry == task_index.end() || !entry->second.retry_policy) co_return std::nullopt;
  const RetryPolicy& policy = *entry->second.retry_policy;
  // The policy recorded at the earlier failures counts them, not the
  // index's: an instance whose policy changed finishes the count it began.
  // Without a record the attempt is always allowed, even with max_retries 0.
  if (const TaskRetryState* record = working.get_retry_state(task.task_id);
      record && record->attempts >= record->policy.max_retries) {
    co_return std::nullopt;
  }
  const UtcInstant next_retry_at = working.record_retry(task.task_id, policy, std::move(error), worker_id);
  working.task_deadline.reset();
  // A failed save still counts as scheduled: the claim is released either
  // way and the next poll offers the task again.
  (void)co_await backend->save_snapshot(working);
  TZ_EVENT(log::Level::Info, kLogTarget, "Scheduling retry", {"instance_id", *task.instance_id},
           {"task_id", task.task_id.to_hex()}, {"attempt", working.get_retry_state(task.task_id)->attempts},
           {"max_retries", policy.max_retries}, {"next_retry_at", next_retry_at.display()});
  co_return WorkflowStatus(WorkflowStatus::InProgress{});
}

}  // namespace tamzel::runtime::worker
