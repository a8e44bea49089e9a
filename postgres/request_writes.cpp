#include "postgres/request_writes.hpp"

#include "core/base/try.hpp"
#include "persistence/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/statement_size.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

// The current task and the count stay as they were; the run ends.
constexpr std::string_view kCancelRow = R"sql(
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

constexpr std::string_view kCancelActiveTasks = R"sql(
UPDATE tamzel_workflow_tasks SET status = 'cancelled', completed_at = now()
WHERE instance_id = $1 AND status = 'active')sql";

constexpr std::string_view kDropLapsedClaims = R"sql(
DELETE FROM tamzel_workflow_claims
WHERE instance_id = $1 AND expires_at IS NOT NULL AND expires_at <= now())sql";

}  // namespace

Async<StoreStatus> write_cancelled(Connection& tx, WorkflowSnapshot& snapshot, std::int32_t version,
                                   std::optional<std::string> reason, std::optional<std::string> requested_by,
                                   std::optional<TaskId> interrupted_at_task) {
  interrupted_at_task = persistence::interrupted_task(snapshot, interrupted_at_task);
  snapshot.mark_cancelled(std::move(reason), std::move(requested_by), interrupted_at_task);
  TAMZEL_CO_TRY_ASSIGN(const EncodedBlob encoded, StatementLoad(snapshot.instance_id).carry_blob(snapshot));
  const SnapshotColumns row = snapshot_columns(snapshot);
  Params params(row.status, std::optional<std::string>(), row.position_kind, row.delay_wake_at, version,
                Hash32(encoded.hash), snapshot.instance_id, wakeup::kTaskReadyChannel,
                wakeup::build_task_ready_payload(snapshot));
  TAMZEL_CO_TRY(co_await run_on(tx, kCancelRow, std::move(params)));
  // The history remembers where the run was stopped.
  TAMZEL_CO_TRY(co_await history::append_history(tx, snapshot.instance_id, version, row.status, interrupted_at_task,
                                                 encoded.blob, Hash32(encoded.hash)));
  TAMZEL_CO_TRY(co_await run_on(tx, kCancelActiveTasks, Params(snapshot.instance_id)));
  co_return co_await drop_lapsed_claims(tx, snapshot.instance_id);
}

Async<StoreStatus> drop_lapsed_claims(Connection& tx, const std::string& instance_id) {
  TAMZEL_CO_TRY(co_await run_on(tx, kDropLapsedClaims, Params(instance_id)));
  co_return StoreStatus();
}

}  // namespace tamzel::postgres
