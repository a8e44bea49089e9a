/*
 * Writes the end of an instance's run inside the caller's transaction: the snapshot row's final
 * status, version and hash with a ready notification, then a history entry, then the closing of
 * its active tasks, then the removal of lapsed claims. write_cancelled marks the snapshot
 * cancelled and encodes it before passing it to write_finished, and encode_request_change chooses
 * the encoding, retrying once when the blob is too large.
 */
#include "postgres/request_writes.hpp"

#include "core/base/try.hpp"
#include "persistence/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

// The current task and the count stay as they were; the run ends.
constexpr std::string_view kFinishedRow = R"sql(
WITH upd AS (
UPDATE tamzel_workflow_snapshots
SET status = $1, error = $2,
position_kind = $3, delay_wake_at = $4,
history_version = $5, data_hash = $6,
completed_at = now(), updated_at = now()
WHERE instance_id = $7
RETURNING 1
)
SELECT pg_notify($8, $9) FROM upd WHERE $9 IS NOT NULL)sql";

// $2 is the terminal task status; only tasks still 'active' are changed, so tasks that already
// ended keep their own status.
constexpr std::string_view kEndActiveTasks = R"sql(
UPDATE tamzel_workflow_tasks SET status = $2, completed_at = now()
WHERE instance_id = $1 AND status = 'active')sql";

// Claims without an expiry are kept; only those whose expiry has passed by the transaction's now()
// are deleted.
constexpr std::string_view kDropLapsedClaims = R"sql(
DELETE FROM tamzel_workflow_claims
WHERE instance_id = $1 AND expires_at IS NOT NULL AND expires_at <= now())sql";

}  // namespace

StoreResult<EncodedBlob> encode_request_change(WorkflowSnapshot& snapshot, bool keep_outputs) {
  StatementLoad load(snapshot.instance_id);
  StoreResult<EncodedBlob> encoded = keep_outputs ? load.carry_blob_keeping_outputs(snapshot) : load.carry_blob(snapshot);
  // Only a too-large blob gets a second attempt: fail_unmovable is applied to the snapshot with
  // that error, then a fresh StatementLoad encodes it keeping outputs, and that result is returned
  // whatever it is.
  if (encoded || !encoded.error().too_large) return encoded;
  fail_unmovable(snapshot, encoded.error());
  return StatementLoad(snapshot.instance_id).carry_blob_keeping_outputs(snapshot);
}

Async<StoreStatus> write_finished(Connection& tx, const WorkflowSnapshot& snapshot, std::int32_t version,
                                  std::optional<TaskId> stopped_at, const EncodedBlob& encoded) {
  const SnapshotColumns row = snapshot_columns(snapshot);
  const auto* failed = snapshot.state.get_if<WorkflowSnapshotState::Failed>();
  const std::optional<std::string> error = failed ? std::optional(failed->error) : std::nullopt;
  const wakeup::Announcement announced = wakeup::build_ready_announcement(snapshot);
  // With $9 NULL the SELECT yields no row and pg_notify is not called, yet the UPDATE in the CTE
  // still runs; with no matching instance, nothing is notified either.
  Params params(row.status, error, row.position_kind, row.delay_wake_at, version, Hash32(encoded.hash),
                snapshot.instance_id, announced.channel, announced.payload);
  TAMZEL_CO_TRY(co_await run_on(tx, kFinishedRow, std::move(params)));
  // The history remembers where the run was stopped.
  TAMZEL_CO_TRY(co_await history::append_history(tx, snapshot.instance_id, version, row.status, stopped_at,
                                                 encoded.blob, Hash32(encoded.hash)));
  TAMZEL_CO_TRY(co_await run_on(tx, kEndActiveTasks, Params(snapshot.instance_id, terminal_task_status(snapshot.state))));
  co_return co_await drop_lapsed_claims(tx, snapshot.instance_id);
}

Async<StoreStatus> write_cancelled(Connection& tx, WorkflowSnapshot& snapshot, std::int32_t version,
                                   std::optional<std::string> reason, std::optional<std::string> requested_by,
                                   std::optional<TaskId> interrupted_at_task) {
  // The task given may be replaced by persistence::interrupted_task, and its result is what both
  // the cancelled snapshot and the history entry record.
  interrupted_at_task = persistence::interrupted_task(snapshot, interrupted_at_task);
  snapshot.mark_cancelled(std::move(reason), std::move(requested_by), interrupted_at_task);
  TAMZEL_CO_TRY_ASSIGN(const EncodedBlob encoded, encode_request_change(snapshot, false));
  co_return co_await write_finished(tx, snapshot, version, interrupted_at_task, encoded);
}

Async<StoreStatus> drop_lapsed_claims(Connection& tx, const std::string& instance_id) {
  TAMZEL_CO_TRY(co_await run_on(tx, kDropLapsedClaims, Params(instance_id)));
  co_return StoreStatus();
}

}  // namespace tamzel::postgres
