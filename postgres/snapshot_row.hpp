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
  // In progress at a task, or at a fork's join (its task), only (not
  // paused): current_task (core/model/current_task.hpp).
  std::optional<TaskId> current_task_id;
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

// The position kinds at which an in-progress row stands at its current
// task (the kinds whose positions have a current_task), as the statements
// test a row's position_kind: `position_kind IN <kAtTaskKinds>`.
inline constexpr std::string_view kAtTaskKinds = "('AtTask', 'AtJoin')";
// The same test of a kind read back from a row.
bool at_task_kind(const std::optional<std::string>& position_kind);

// The status a terminal save gives the instance's active task rows:
// "failed", "cancelled", and "completed" for every other state.
std::string_view terminal_task_status(const WorkflowSnapshotState& state);

}  // namespace tamzel::postgres
