/*
 * Finds the task a stored position is ready to run: a saved task, a fork's join, else none.
 */
#include "core/model/current_task.hpp"

namespace tamzel {

std::optional<TaskId> current_task(const ExecutionPosition& position) {
  if (const auto* at = position.get_if<ExecutionPosition::AtTask>()) return at->task_id;
  if (const auto* join = position.get_if<ExecutionPosition::AtJoin>()) return join->join_id;
  return std::nullopt;
}

}  // namespace tamzel
