#pragma once
// Writes that lifecycle requests make, shared by whoever makes them: the
// cancel of an instance (a check that applies a pending cancel request, the
// store of a cancel for a paused instance, which nobody runs and which is
// cancelled at once, an unpause that meets a pending cancel), and the end of
// claims that lapsed on an instance a request stops.
#include <optional>
#include <string>

#include "core/base/async.hpp"
#include "core/model/snapshot.hpp"
#include "postgres/sql.hpp"
#include "postgres/statement_size.hpp"

namespace tamzel::postgres {

// The blob of `snapshot` as a request has changed it (paused, cancelled,
// unpaused), its outputs emptied in the blob only. An instance stored when
// a looser limit held may be refused in that state as too large to store:
// it could never take the request, and every look would meet it again. It
// is failed with the refusal instead (fail_unmovable), a state that holds
// no results and always fits; the caller writes what `snapshot` now holds
// (write_finished, for a failed one).
StoreResult<EncodedBlob> encode_request_change(WorkflowSnapshot& snapshot, bool keep_outputs = false);

// Writes `snapshot` (as locked in the caller's transaction at `version` - 1),
// finished by a request (cancelled, or failed by encode_request_change), as
// `version` in `tx`: the row, one history row naming `stopped_at`, the
// instance's active task rows ended as its state ends them and its lapsed
// claims removed. The caller commits.
Async<StoreStatus> write_finished(Connection& tx, const WorkflowSnapshot& snapshot, std::int32_t version,
                                  std::optional<TaskId> stopped_at, const EncodedBlob& encoded);

// Marks `snapshot` (as locked in the caller's transaction at `version` - 1,
// in progress or paused) cancelled with the request's reason and requester,
// and writes it as `version` in `tx` (write_finished, naming the task the
// run was stopped at: `interrupted_at_task`, or for a paused instance the
// task it was paused at). Failed instead when that state cannot be stored
// (encode_request_change): the caller tells by the snapshot's state. The
// request itself is the caller's to remove; the caller commits.
Async<StoreStatus> write_cancelled(Connection& tx, WorkflowSnapshot& snapshot, std::int32_t version,
                                   std::optional<std::string> reason, std::optional<std::string> requested_by,
                                   std::optional<TaskId> interrupted_at_task);

// Removes the instance's claims whose lease has run out (a worker that died
// holding it): an instance paused or cancelled is no worker's, and nothing
// else would remove them. A live claim stays: its holder lets go of it when
// its task has settled.
Async<StoreStatus> drop_lapsed_claims(Connection& tx, const std::string& instance_id);

}  // namespace tamzel::postgres
