#pragma once
// Parking: the instants a parked run waits for (a delay's wake time, a
// signal wait's timeout) and the checkpoints that end a walk at a delay or
// a signal wait.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/task_hint.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/execution/branch_copy.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::control_flow {

// The longest duration a wake time may be computed from: the largest signed
// 64-bit count of milliseconds.
inline constexpr Duration kMaxWakeDelay{9'223'372'036'854'775, 807'000'000};

// now + `duration`, exact to the nanosecond. A duration above kMaxWakeDelay
// is CannotResume("Source duration value is out of range for the target
// type"); a sum past the last supported instant saturates at that instant.
Result<UtcInstant, RuntimeError> compute_wake_at(Duration duration, UtcInstant now = UtcInstant::now());

// now + `timeout`, saturating like compute_wake_at; none without a timeout
// (the clock is then not read), and none for a timeout above kMaxWakeDelay
// (such a wait never times out). Never fails.
std::optional<UtcInstant> compute_signal_timeout(const std::optional<Duration>& timeout);
std::optional<UtcInstant> compute_signal_timeout(const std::optional<Duration>& timeout, UtcInstant now);

// A walk stopping at a delay: the delay's TaskId, when it is due, the hint
// of the node after it (none when the delay ends the workflow) and the value
// that passes through it.
struct DelayPark {
  TaskId delay_id;
  UtcInstant wake_at;
  std::optional<TaskHint> next;
  SharedBytes value;
};
// A walk stopping at a signal wait, which waits for an event of
// `signal_name` until `wake_at` (forever without).
struct SignalPark {
  TaskId signal_id;
  std::string signal_name;
  std::optional<UtcInstant> wake_at;
  std::optional<TaskHint> next;
  // The records the nodes after the wait keep of its payload, left in the
  // snapshot (payload_copies) for the store that ends the wait.
  std::size_t copies = 0;
};
using ParkReason = std::variant<DelayPark, SignalPark>;

// Puts the snapshot at the park without saving it. The next node's hint
// becomes the snapshot's task hint (an empty one after the last node). A
// signal park moves to AtSignal, with its payload copies; a delay park moves to AtDelay, entered at
// `now`, and records the delay's pass-through value as its result right
// away, so that whatever walks past the delay later passes through it.
void apply_park(const ParkReason& park, WorkflowSnapshot& snapshot, UtcInstant now);

// Parks the run at a delay on the main path and answers the error that ends
// the walk. The next node's hint becomes the snapshot's task hint (an empty
// one after the last node). It saves AtDelay, entered now, with the delay's
// pass-through value already recorded as its result, so that a resumed walk
// passes through it, and answers WaitingUntil. A failed save answers the
// Backend error instead, the changes staying in memory.
Async<RuntimeError> save_park_checkpoint(DelayPark park, WorkflowSnapshot& snapshot, RunWrites& writes,
                                         Clock& clock);

using SignalRecorder = std::function<void(WorkflowSnapshot& snapshot, const SharedBytes& payload)>;
// The store's recorder of a taken payload: `record` completes the wait in
// `snapshot` with the payload (an absent one read as empty), which is then
// the snapshot to save.
persistence::SignalStore::EventRecorder record_into(WorkflowSnapshot& snapshot, const SignalRecorder& record);

// Parks the run at a signal wait on the main path, unless an event is
// buffered for the wait by then: one store step (SignalStore::park_at_wait)
// either takes the oldest event, which `record` completes the wait with in
// `snapshot` (moving the position on), and answers its payload; or saves
// the park (AtSignal, the next node's hint as the task hint, the payload's
// copies) and answers the AwaitingSignal error that ends the walk. So an
// event sent just before the instance reached its wait is never left
// buffered beside it. An instance moved on by another writer answers
// InstanceMovedOn, a failed step its Backend error, `snapshot` unchanged.
Async<Result<SharedBytes, RuntimeError>> park_at_signal(SignalPark park, WorkflowSnapshot& snapshot,
                                                        RunWrites& writes, Clock& clock,
                                                        const SignalRecorder& record);

// Parks a branch walk, which never moves the instance's position: a delay
// records its pass-through value as its result in the branch's copy (so the
// next walk of the branch passes it, whatever its wake time; the fork keeps
// the wake time) and answers WaitingUntil; a signal wait records nothing and
// answers AwaitingSignal. Either way every result of the branch not stored
// yet is stored first, in one write, whose failure is answered instead.
// Hints are not used here.
Async<RuntimeError> save_branch_park_checkpoint(ParkReason park, fork::BranchCopy& branch, RunWrites& writes,
                                                UtcInstant now);

// Parks the run at a keyed branch node whose chosen chain stopped at a delay
// (the chain's walk has stored what it did, the delay's value included).
// `snapshot`, the chain's copy holding all that is stored, is saved at
// AtDelay under the branch node's own id, due at the chain's wake time and
// followed by the branch node itself, so a resume waits for the delay and
// then walks the node again, passing what the chain finished. Answers
// WaitingUntil, or the Backend error of the save.
Async<RuntimeError> park_at_branch_node(const TaskHint& node, UtcInstant wake_at, WorkflowSnapshot& snapshot,
                                        RunWrites& writes, Clock& clock);

// Takes the oldest buffered event of `signal_name` for a waiting instance:
// `record` completes the wait with the payload in `snapshot` (and moves the
// position on), and the snapshot is saved, as one store step
// (consume_event_and_save), so an event whose recording cannot be saved
// stays the oldest of its buffer. None, with `snapshot` untouched, when no
// event is buffered. `copies`: the records the nodes after the wait keep of
// the payload, which the store counts with it.
Async<Result<std::optional<SharedBytes>, RuntimeError>> take_signal_event(RunWrites& writes,
                                                                         WorkflowSnapshot& snapshot,
                                                                         const ExecutionPosition::AtSignal& wait,
                                                                         std::size_t copies,
                                                                         const SignalRecorder& record);

}  // namespace tamzel::runtime::control_flow
