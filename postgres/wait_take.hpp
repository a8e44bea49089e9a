#pragma once
// Ending a signal wait with the oldest event buffered for it, inside a
// transaction that holds the instance's row lock: the event's removal and
// the state that records it commit together, so a failure loses no event.
// Used where an instance stands at a wait with an event that arrived before
// it got there (a worker parking it, a poll, an unpause).
#include <cstddef>

#include "core/base/async.hpp"
#include "core/model/snapshot.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

// Takes the oldest event buffered under the name of `wait`, at which
// `snapshot` (as locked in `tx`, with its trace parent) stands: records its
// payload as the wait's result and moves the instance to the wait's next
// task, or completes it with the payload, and writes that version with the
// payload's task row, removing the event. When the instance could not keep
// the payload beside what it holds (refused as too large), it never can:
// it is failed with the refusal and written so, and the event stays
// buffered. `copies`: the records the nodes after the wait keep of the
// payload (as the lock reads them, WorkflowSnapshot::payload_copies), counted
// with it. Whether a version was written (`snapshot` is then that
// version): false when no event was buffered. The caller commits.
Async<StoreResult<bool>> take_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                      const ExecutionPosition::AtSignal& wait, std::size_t copies);

}  // namespace tamzel::postgres
