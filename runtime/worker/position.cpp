/*
 * Moves a WorkflowSnapshot along the workflow graph for pooled workers. It asks graph::after_task
 * or graph::at_stored_task where the instance stands, then writes that answer into the snapshot.
 * move_after_task sets the position and task hint when a task follows. Both entry points pass the
 * answer to park, which records a delay park with its wake time and last output, or a signal park
 * with its timeout. Each reads the clock once, so the graph query and the park share one now.
 */
#include "runtime/worker/position.hpp"

#include "core/base/try.hpp"
#include "runtime/execution/control_flow.hpp"

namespace tamzel::runtime::worker {

namespace {

using Kind = graph::Next::Kind;

std::optional<TaskHint> hint_of(const WorkflowContinuation* node) {
  return node ? std::optional<TaskHint>(node->first_task_hint()) : std::nullopt;
}

// Parks the snapshot at the delay or signal wait `wait` names; nothing for
// any other answer.
Result<void, RuntimeError> park(const graph::Next& wait, WorkflowSnapshot& snapshot, UtcInstant now) {
  if (wait.kind == Kind::Delay) {
    const auto& delay = std::get<WorkflowContinuation::Delay>(wait.node->node());
    // If the wake time cannot be computed, the error returns before apply_park, so the snapshot is
    // left as it was.
    TAMZEL_TRY_ASSIGN(const UtcInstant wake_at, control_flow::compute_wake_at(delay.duration, now));
    // The value passing through the delay is the output the instance
    // reached it with.
    const SharedBytes value = or_empty(snapshot.get_last_task_output().value_or(nullptr));
    control_flow::apply_park(control_flow::DelayPark{TaskId::from(delay.id), wake_at, hint_of(wait.after), value},
                             snapshot, now);
  } else if (wait.kind == Kind::Signal) {
    const auto& signal = std::get<WorkflowContinuation::AwaitSignal>(wait.node->node());
    control_flow::apply_park(control_flow::SignalPark{TaskId::from(signal.signal_id), signal.signal_name,
                                                      control_flow::compute_signal_timeout(signal.timeout, now),
                                                      hint_of(wait.after)},
                             snapshot, now);
  }
  return {};
}

RuntimeError not_for_workers(const graph::Next& next) {
  return WorkflowError(WorkflowError::CannotResume{"not for pooled workers: " + next.reason});
}

}  // namespace

Result<graph::Next, RuntimeError> move_after_task(const WorkflowContinuation& root, TaskId completed,
                                                  WorkflowSnapshot& snapshot) {
  const UtcInstant now = UtcInstant::now();
  graph::Next next = graph::after_task(root, completed, snapshot, now);
  // This is refused before the snapshot is touched.
  if (next.kind == Kind::NotForWorkers) return Err(not_for_workers(next));
  if (next.kind == Kind::Task) {
    const TaskHint hint = next.node->first_task_hint();
    snapshot.update_position(ExecutionPosition::AtTask{hint.id}, now);
    snapshot.set_task_hint(hint);
  }
  // For a Task or End answer park changes nothing, so this only adds a delay or signal park.
  TAMZEL_TRY(park(next, snapshot, now));
  return next;
}

Result<graph::Next, RuntimeError> park_at_stored_wait(const WorkflowContinuation& root, TaskId at,
                                                      WorkflowSnapshot& snapshot) {
  const UtcInstant now = UtcInstant::now();
  graph::Next here = graph::at_stored_task(root, at, snapshot, now);
  TAMZEL_TRY(park(here, snapshot, now));
  return here;
}

}  // namespace tamzel::runtime::worker
