#include "runtime/worker/position.hpp"

#include "core/base/try.hpp"
#include "runtime/execution/control_flow.hpp"

namespace tamzel::runtime::worker {

namespace {

std::optional<TaskHint> hint_of(const WorkflowContinuation* node) {
  return node ? std::optional<TaskHint>(node->first_task_hint()) : std::nullopt;
}

}  // namespace

Result<graph::Next, RuntimeError> move_after_task(const WorkflowContinuation& root, TaskId completed,
                                                  WorkflowSnapshot& snapshot) {
  using Kind = graph::Next::Kind;
  const UtcInstant now = UtcInstant::now();
  graph::Next next = graph::after_task(root, completed, snapshot, now);
  switch (next.kind) {
    case Kind::Task: {
      const TaskHint hint = next.node->first_task_hint();
      snapshot.update_position(ExecutionPosition::AtTask{hint.id}, now);
      snapshot.set_task_hint(hint);
      break;
    }
    case Kind::Delay: {
      const auto& delay = std::get<WorkflowContinuation::Delay>(next.node->node());
      TAMZEL_TRY_ASSIGN(const UtcInstant wake_at, control_flow::compute_wake_at(delay.duration, now));
      // The value passing through the delay is the output the instance
      // reached it with.
      const SharedBytes value = or_empty(snapshot.get_last_task_output().value_or(nullptr));
      control_flow::apply_park(control_flow::DelayPark{TaskId::from(delay.id), wake_at, hint_of(next.after), value},
                               snapshot, now);
      break;
    }
    case Kind::Signal: {
      const auto& wait = std::get<WorkflowContinuation::AwaitSignal>(next.node->node());
      control_flow::apply_park(control_flow::SignalPark{TaskId::from(wait.signal_id), wait.signal_name,
                                                        control_flow::compute_signal_timeout(wait.timeout, now),
                                                        hint_of(next.after)},
                               snapshot, now);
      break;
    }
    case Kind::End:
      break;
    case Kind::NotForWorkers:
      return Err(WorkflowError(WorkflowError::CannotResume{"not for pooled workers: " + next.reason}));
  }
  return next;
}

}  // namespace tamzel::runtime::worker
