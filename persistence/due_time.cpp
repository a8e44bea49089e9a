/*
 * Picks the clock moment an in-progress instance waits for by checking its position in turn: a
 * delay's wake time, then a signal wait's timeout, then the retry time recorded for its current
 * task.
 */
#include "persistence/due_time.hpp"

#include "core/model/current_task.hpp"

namespace tamzel::persistence {

std::optional<UtcInstant> due_time(const WorkflowSnapshot& snapshot) {
  const auto* state = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!state) return std::nullopt;
  if (const auto* delay = state->position.get_if<ExecutionPosition::AtDelay>()) return delay->wake_at;
  if (const auto* wait = state->position.get_if<ExecutionPosition::AtSignal>()) return wait->wake_at;
  if (const std::optional<TaskId> task = current_task(state->position)) {
    if (const TaskRetryState* retry = snapshot.get_retry_state(*task)) return retry->next_retry_at;
  }
  return std::nullopt;
}

}  // namespace tamzel::persistence
