#pragma once
// Ending a signal wait with the oldest event buffered for it, inside a
// transaction that holds the instance's row lock: the event's removal and
// the state that records it commit together, so a failure loses no event.
// Used where an instance stands at a wait with an event that arrived before
// it got there (a worker parking it, a poll, an unpause).
#include <optional>
#include <string>
#include <variant>

#include "core/base/async.hpp"
#include "core/model/snapshot.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

// What taking an event at a wait came to.
struct WaitTake {
  // No event of the wait's name was buffered: nothing was written.
  struct Nothing {};
  // The event ended the wait: recorded and written in the transaction, which
  // the caller commits.
  struct Taken {};
  // The instance could not keep the payload beside what it holds (refused
  // as too large): nothing of it was written, and the event's removal is
  // undone only by the caller's rollback. The instance can never take it.
  struct Refused {
    BackendError refusal;
  };
  std::variant<Nothing, Taken, Refused> value;
};

// Takes the oldest event buffered under the name of `wait`, at which
// `snapshot` (as locked in `tx`, with its trace parent) stands, records its
// payload as the wait's result and moves the instance to the wait's next
// task, or completes it with the payload, and writes that version with the
// payload's task row. `snapshot` is changed only when the event was taken.
Async<StoreResult<WaitTake>> take_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                          const ExecutionPosition::AtSignal& wait);

// Fails `snapshot` (as locked in `tx`) with a refusal of the payload its wait
// could not take, and writes it; the event stays buffered. The caller
// commits.
Async<StoreStatus> fail_at_wait(Connection& tx, WorkflowSnapshot& snapshot, const BackendError& refusal);

}  // namespace tamzel::postgres
