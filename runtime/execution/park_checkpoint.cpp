/*
 * Parks a walk at a delay, a signal wait or a branch node, and answers the error that tells the
 * caller why the walk stopped. apply_park moves a snapshot's position and hint to the park. The
 * save and park functions then write that state through the run's RunWrites and answer
 * WaitingUntil or AwaitingSignal, or the store's error when the write fails. A branch inside a
 * fork records into its BranchCopy and stores that instead.
 */
#include "runtime/execution/control_flow.hpp"

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::control_flow {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::control_flow";

// A park without a next task leaves the position's next id empty.
std::optional<TaskId> next_task_id(const std::optional<TaskHint>& next) {
  return next ? std::optional<TaskId>(next->id) : std::nullopt;
}

RuntimeError awaiting(const SignalPark& park) {
  return WorkflowError(WorkflowError::AwaitingSignal{park.signal_name, park.signal_id, park.wake_at});
}

}  // namespace

// Besides the position, a signal park keeps its payload copy count in the snapshot. A delay park
// marks the delay completed with its pass-through value.
void apply_park(const ParkReason& park, WorkflowSnapshot& snapshot, UtcInstant now) {
  if (const auto* signal = std::get_if<SignalPark>(&park)) {
    snapshot.set_task_hint(signal->next.value_or(TaskHint{}));
    snapshot.update_position(ExecutionPosition::AtSignal{signal->signal_id, signal->signal_name, signal->wake_at,
                                                         next_task_id(signal->next)},
                             now);
    snapshot.payload_copies = signal->copies;
    return;
  }
  const auto& delay = std::get<DelayPark>(park);
  snapshot.set_task_hint(delay.next.value_or(TaskHint{}));
  snapshot.update_position(ExecutionPosition::AtDelay{delay.delay_id, now, delay.wake_at, next_task_id(delay.next)},
                           now);
  snapshot.mark_task_completed(delay.delay_id, delay.value, now);
}

Async<RuntimeError> save_park_checkpoint(DelayPark park, WorkflowSnapshot& snapshot, RunWrites& writes,
                                         Clock& clock) {
  // Read first, because park is moved into apply_park's argument.
  const UtcInstant wake_at = park.wake_at;
  apply_park(std::move(park), snapshot, clock.now());
  if (auto saved = co_await save_checkpoint(writes, snapshot); !saved) co_return std::move(saved).error();
  co_return WorkflowError(WorkflowError::WaitingUntil{wake_at});
}

Async<Result<SharedBytes, RuntimeError>> park_at_signal(SignalPark park, WorkflowSnapshot& snapshot,
                                                        RunWrites& writes, Clock& clock,
                                                        const SignalRecorder& record) {
  // The park is applied to a copy. The caller's snapshot takes the parked state only when no event
  // was waiting; an event taken at the park reaches the caller's snapshot through the recorder
  // instead.
  WorkflowSnapshot parked = snapshot;
  apply_park(park, parked, clock.now());
  // Named: GCC 12 destroys a class temporary of a co_await's full-expression twice.
  const persistence::SignalStore::EventRecorder recorder = record_into(snapshot, record);
  TAMZEL_CO_TRY_ASSIGN(std::optional<SharedBytes> taken,
                       co_await writes.park_at_wait(parked, park.signal_name, recorder, park.copies));
  if (taken) co_return or_empty(std::move(*taken));
  snapshot = std::move(parked);
  co_return Err(awaiting(park));
}

Async<RuntimeError> park_at_branch_node(const TaskHint& node, UtcInstant wake_at, WorkflowSnapshot& snapshot,
                                        RunWrites& writes, Clock& clock) {
  snapshot.set_task_hint(node);
  const UtcInstant entered_at = clock.now();
  // The node is both the delay id and the next task, so once due the walk enters the same node
  // again.
  snapshot.update_position(ExecutionPosition::AtDelay{node.id, entered_at, wake_at, node.id}, entered_at);
  if (auto saved = co_await save_checkpoint(writes, snapshot); !saved) co_return std::move(saved).error();
  co_return WorkflowError(WorkflowError::WaitingUntil{wake_at});
}

namespace {

// Logs a branch's park and answers its error; a delay's pass-through value
// is recorded in the branch's copy.
RuntimeError park_branch(ParkReason& park, fork::BranchCopy& branch, UtcInstant now) {
  if (const auto* signal = std::get_if<SignalPark>(&park)) {
    TZ_EVENT(log::Level::Info, kTarget, "parking branch at signal", {"signal_id", signal->signal_id.to_hex()},
             {"signal_name", signal->signal_name});
    return awaiting(*signal);
  }
  auto& delay = std::get<DelayPark>(park);
  TZ_EVENT(log::Level::Info, kTarget, "parking branch at delay", {"delay_id", delay.delay_id.to_hex()});
  branch.record(delay.delay_id, std::move(delay.value), now);
  return WorkflowError(WorkflowError::WaitingUntil{delay.wake_at});
}

}  // namespace

Async<RuntimeError> save_branch_park_checkpoint(ParkReason park, fork::BranchCopy& branch, RunWrites& writes,
                                                UtcInstant now) {
  // The branch's error is worked out, and a delay's value recorded, before the copy is stored. A
  // failed store's error replaces the park's.
  RuntimeError parked = park_branch(park, branch, now);
  if (auto stored = co_await branch.store(writes); !stored) co_return std::move(stored).error();
  co_return parked;
}

}  // namespace tamzel::runtime::control_flow
