/*
 * Reads and ends parked waits on a snapshot. A signal wait is over once it has a result under its
 * own id. Ending a signal wait, or a delay that is due, either moves the position to the next task
 * or, at the end of the workflow, returns the final output.
 */
#include "core/graph/waits.hpp"

namespace tamzel::graph {

const TaskResult* received_signal(const WorkflowContinuation::AwaitSignal& wait, const WorkflowSnapshot& snapshot) {
  return snapshot.get_task_result(TaskId::from(wait.signal_id));
}

std::optional<SharedBytes> end_signal_wait(WorkflowSnapshot& snapshot, const ExecutionPosition::AtSignal& wait,
                                           SharedBytes payload, UtcInstant now) {
  // The wait's result is written before the position moves, so it is already stored when the
  // position names the next task.
  snapshot.mark_task_completed(wait.signal_id, payload, now);
  if (wait.next_task_id) {
    snapshot.update_position(ExecutionPosition::AtTask{*wait.next_task_id}, now);
    return std::nullopt;
  }
  return or_empty(std::move(payload));
}

std::optional<SharedBytes> pass_due_delay(WorkflowSnapshot& snapshot, const ExecutionPosition::AtDelay& delay,
                                          UtcInstant now) {
  if (delay.next_task_id) {
    snapshot.update_position(ExecutionPosition::AtTask{*delay.next_task_id}, now);
    return std::nullopt;
  }
  // Without a recorded result for the delay, the final output is the empty bytes.
  return snapshot.get_task_result_bytes(delay.delay_id).value_or(empty_bytes());
}

}  // namespace tamzel::graph
