#pragma once
// What a stored instance reports about itself, read from its snapshot alone:
// no clock, no pending request and no event buffer is looked at. The
// existing-instance check of a run and the client's status query both
// answer with it, so a parked instance reads the same through either.
#include <optional>

#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/status.hpp"

namespace tamzel {

// An in-progress instance by its position: AtSignal awaits its signal (with
// the wait's timeout, if any), AtDelay waits until its wake time, AtFork
// waits until the fork's wake time under the fork's id; every other
// position is simply in progress.
WorkflowStatus position_status(const ExecutionPosition& position);

// A status with the output that goes with it: only a completed instance has
// one.
struct StatusReport {
  WorkflowStatus status;
  std::optional<SharedBytes> output;
};

// The state's own status for every state but InProgress, else the status of
// its position; the final output of a completed state.
StatusReport stored_status(const WorkflowSnapshotState& state);

// Cancelled (Paused) with the reason and requester a cancelled (paused)
// state keeps; with neither for any other state, as after the stored
// instance changed or vanished before its details could be read.
WorkflowStatus cancelled_status(const WorkflowSnapshotState& state);
WorkflowStatus paused_status(const WorkflowSnapshotState& state);

}  // namespace tamzel
