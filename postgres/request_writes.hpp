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

namespace tamzel::postgres {

// Marks `snapshot` (as locked in the caller's transaction at `version` - 1,
// in progress or paused) cancelled with the request's reason and requester,
// and writes it as `version` in `tx`: the row, one history row (naming the
// task the run was stopped at: `interrupted_at_task`, or for a paused
// instance the task it was paused at), the instance's active task rows
// cancelled and its lapsed claims removed. The request itself is the
// caller's to remove; the caller commits.
Async<StoreStatus> write_cancelled(Connection& tx, WorkflowSnapshot& snapshot, std::int32_t version,
                                   std::optional<std::string> reason, std::optional<std::string> requested_by,
                                   std::optional<TaskId> interrupted_at_task);

// Removes the instance's claims whose lease has run out (a worker that died
// holding it): an instance paused or cancelled is no worker's, and nothing
// else would remove them. A live claim stays: its holder lets go of it when
// its task has settled.
Async<StoreStatus> drop_lapsed_claims(Connection& tx, const std::string& instance_id);

}  // namespace tamzel::postgres
