#pragma once
// Ending a signal wait with the oldest event buffered for it, inside a
// transaction that holds the instance's row lock: the event's removal and
// the state that records it commit together, so a failure loses no event.
// Used wherever an instance comes to stand at a wait with an event that
// arrived before it got there (a worker's settle moving it there, a poll,
// an unpause), so that no instance rests at a wait with a payload buffered
// for it.
#include <cstddef>
#include <vector>

#include "core/base/async.hpp"
#include "core/model/snapshot.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

// What taking the oldest event at a wait did to the snapshot.
enum class WaitTaken {
  Nothing,  // no event buffered (or, when asked, a lifecycle request waits)
  Ended,    // the wait ended with the event's payload; its row is deleted
  Failed,   // the instance could not keep the payload: failed, event kept
};

// Takes the oldest event buffered under the name of `wait`, at which
// `snapshot` (as locked in `tx`) stands: records its payload as the wait's
// result and moves the instance to the wait's next task, or completes it
// with the payload, deleting the event in `tx`. When the instance could not
// keep the payload beside what it holds (refused as too large), it never
// can: it is failed with the refusal and the event stays buffered. The
// outputs the written version must carry beside its blob are added to
// `outputs` (the payload, and the output `snapshot` had pending); the caller
// writes `snapshot` and them in `tx` and commits. With `unless_requested`,
// nothing is taken while a lifecycle request of the instance waits: it is
// applied first, at the wait. `copies`: the records the nodes after the
// wait keep of the payload (as the lock reads them,
// WorkflowSnapshot::payload_copies), counted with it.
Async<StoreResult<WaitTaken>> take_oldest_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                                  const ExecutionPosition::AtSignal& wait, std::size_t copies,
                                                  std::vector<TaskResult>& outputs, bool unless_requested = false);

// take_oldest_at_wait, and the version it made written with its outputs.
// Whether a version was written (`snapshot` is then that version): false
// when no event was buffered (or, with `unless_requested`, a lifecycle
// request waits). The caller commits.
Async<StoreResult<bool>> take_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                      const ExecutionPosition::AtSignal& wait, std::size_t copies,
                                      bool unless_requested = false);

}  // namespace tamzel::postgres
