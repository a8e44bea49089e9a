/*
 * Derives the snapshots-row columns from a snapshot alone. Task id and retry values are set only
 * for an in-progress state whose position has a current task. It also holds the position-kind test
 * and the task-row status for terminal saves.
 */
#include "postgres/snapshot_row.hpp"

#include <algorithm>
#include <limits>

#include "core/model/current_task.hpp"

namespace tamzel::postgres {

using S = WorkflowSnapshotState;

SnapshotColumns snapshot_columns(const WorkflowSnapshot& snapshot) {
  SnapshotColumns c;
  const WorkflowSnapshotState& state = snapshot.state;
  c.status = state.name();
  if (const auto* in_progress = state.get_if<S::InProgress>()) {
    if (const std::optional<TaskId> task = current_task(in_progress->position)) {
      c.current_task_id = task;
      // With no retry state for the task, retry_at and failed_worker stay empty.
      if (const TaskRetryState* retry = snapshot.get_retry_state(*task)) {
        c.retry_at = retry->next_retry_at;
        c.failed_worker = retry->last_failed_worker;
      }
    }
  }
  if (const CompletedTasks* results = state.completed_tasks()) {
    constexpr std::size_t kMax = std::numeric_limits<std::int32_t>::max();
    // Caps before the cast: 3,000,000,000 entries store as 2147483647 instead of wrapping
    // negative.
    c.completed_task_count = static_cast<std::int32_t>(std::min(results->size(), kMax));
  }
  if (auto kind = snapshot.position_kind()) c.position_kind = std::string(*kind);
  c.delay_wake_at = snapshot.delay_wake_at();
  c.terminal = state.is<S::Completed>() || state.is<S::Failed>() || state.is<S::Cancelled>();
  return c;
}

bool at_task_kind(const std::optional<std::string>& position_kind) {
  // An empty kind compares unequal to both, so it answers false.
  return position_kind == "AtTask" || position_kind == "AtJoin";
}

std::string_view terminal_task_status(const WorkflowSnapshotState& state) {
  if (state.is<S::Failed>()) return "failed";
  if (state.is<S::Cancelled>()) return "cancelled";
  // Any state that is neither failed nor cancelled maps here, including a non-terminal one.
  return "completed";
}

}  // namespace tamzel::postgres
