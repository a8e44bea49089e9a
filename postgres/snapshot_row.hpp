#pragma once
// The values of an instance's snapshots row that every writer derives from
// the snapshot alone, so the single-statement save and the transactional
// writers can never disagree on them.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/snapshot.hpp"

namespace tamzel::postgres {

struct SnapshotColumns {
  std::string_view status;                // the state name
  std::optional<TaskId> current_task_id;  // in progress at a task only (not paused)
  std::int32_t completed_task_count = 0;  // entries of the results map, capped at INT32_MAX
  std::optional<std::string> position_kind;
  std::optional<UtcInstant> delay_wake_at;
  // In progress at a task with a retry scheduled: when it may run again.
  std::optional<UtcInstant> retry_at;
  // In progress at a task that failed before: the worker it failed on last,
  // whose polls offer it after every other ready task.
  std::optional<std::string> failed_worker;
  bool terminal = false;  // completed, failed or cancelled
};

SnapshotColumns snapshot_columns(const WorkflowSnapshot& snapshot);

// The status a terminal save gives the instance's active task rows:
// "failed", "cancelled", and "completed" for every other state.
std::string_view terminal_task_status(const WorkflowSnapshotState& state);

}  // namespace tamzel::postgres
