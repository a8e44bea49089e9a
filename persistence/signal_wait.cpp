/*
 * Records a signal wait's payload as its task result, then moves to the next task or hands the
 * payload back as final output.
 */
#include "persistence/signal_wait.hpp"

namespace tamzel::persistence {

std::optional<SharedBytes> end_signal_wait(WorkflowSnapshot& snapshot, const ExecutionPosition::AtSignal& wait,
                                           SharedBytes payload, UtcInstant now) {
  snapshot.mark_task_completed(wait.signal_id, payload, now);
  if (wait.next_task_id) {
    snapshot.update_position(ExecutionPosition::AtTask{*wait.next_task_id}, now);
    // An empty answer tells the caller the instance moved on and needs no completion.
    return std::nullopt;
  }
  return or_empty(std::move(payload));
}

}  // namespace tamzel::persistence
