// Pending lifecycle requests: storing, reading and removing them.
#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/request_writes.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/sql.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

// Locks the instance's row for the request and answers its status and
// version as last committed. The row is written, not only locked (its
// version set to itself, which changes nothing any reader looks at): a
// statement that was waiting for the row, or reaches it later from an older
// snapshot, then checks its conditions again on the row as this request
// left it, and a condition that asks for the requests stored (see
// tamzel_requests_pending) asks anew. A worker's save that would finish the
// instance thus sees a request stored while it waited, and leaves the
// instance to it.
constexpr std::string_view kLockRow = R"sql(
UPDATE tamzel_workflow_snapshots SET history_version = history_version
WHERE instance_id = $1
RETURNING status, history_version)sql";

// The blob of the version locked, read in a statement of its own once the
// row is held: a statement that waited for the row would read the history
// as it stood before the writer it waited for committed, and find no row
// at that writer's version.
constexpr std::string_view kBlobAt = R"sql(
SELECT data FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 AND version = $2)sql";

// A newer request replaces the older one of its kind whole, and the server
// stamps it: the caller's requested_at is not kept. The workers hear of it
// at its commit ($5 channel, $6 payload or none).
constexpr std::string_view kUpsert = R"sql(
WITH stored AS (
INSERT INTO tamzel_workflow_signals (instance_id, kind, reason, requested_by)
VALUES ($1, $2, $3, $4)
ON CONFLICT (instance_id, kind) DO UPDATE SET
reason = $3, requested_by = $4, created_at = now()
RETURNING 1
)
SELECT pg_notify($5, $6) FROM stored WHERE $6 IS NOT NULL)sql";

constexpr std::string_view kGet = R"sql(
SELECT reason, requested_by, created_at FROM tamzel_workflow_signals
WHERE instance_id = $1 AND kind = $2)sql";

// Requests against a state that can no longer take them.
std::optional<BackendError> refusal(SignalKind kind, std::string_view status) {
  const bool finished = status == "Completed" || status == "Failed";
  if (kind == SignalKind::Cancel && finished) return BackendError::cannot_cancel(std::string(status));
  if (kind == SignalKind::Pause && (finished || status == "Cancelled")) {
    return BackendError::cannot_pause(std::string(status));
  }
  return std::nullopt;
}

// A cancel for an instance already cancelled, or a pause for one already
// paused, asks for what already holds: it is accepted and kept nowhere.
// Stored, it would wait for the instance to run again and then act on a
// state the caller never saw (a pause sent twice would pause it again
// after its unpause).
bool already_holds(SignalKind kind, std::string_view status) {
  return status == (kind == SignalKind::Cancel ? "Cancelled" : "Paused");
}

// A request for an instance in progress is applied by whoever runs the
// instance next; one that no worker holds only at a poll, so the workers are
// sent to poll at once (the blob of an instance in progress, none for any
// other). A blob that does not decode costs only the announcement: the poll
// that meets it reports it.
wakeup::Announcement look_now_of(const std::optional<Bytes>& blob) {
  if (!blob) return {};
  auto snapshot = decode_snapshot(*blob);
  if (!snapshot) return {};
  return wakeup::build_look_now_announcement(*snapshot);
}

Async<StoreStatus> store(std::shared_ptr<Pool> pool, std::string instance_id, SignalKind kind, SignalRequest request) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "storing signal");
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  // The row lock lasts until the commit, so the state tested is the state
  // the request is stored against.
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on(tx.connection(), kLockRow, Params(instance_id)));
  if (row.rows() == 0) co_return Err(BackendError::not_found(std::string(instance_id)));
  TAMZEL_CO_TRY_ASSIGN(std::string status, column<std::string>(row, 0, 0));
  if (auto refused = refusal(kind, status)) co_return Err(std::move(*refused));
  if (already_holds(kind, status)) {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return StoreStatus();
  }
  if (kind == SignalKind::Cancel && status == "Paused") {
    // Nobody runs a paused instance, so nobody would apply the cancel before
    // an unpause: it is applied now, under the lock taken above.
    TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                         co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id));
    if (!locked) co_return Err(BackendError::not_found(std::string(instance_id)));
    TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, history::next_version(instance_id, locked->version));
    TAMZEL_CO_TRY(co_await write_cancelled(tx.connection(), locked->snapshot, version, std::move(request.reason),
                                           std::move(request.requested_by), std::nullopt));
    TAMZEL_CO_TRY(co_await commit(tx));
    if (locked->snapshot.state.is<WorkflowSnapshotState::Cancelled>()) {
      TZ_EVENT(log::Level::Info, kSignalTarget.view(), "workflow cancelled", {"instance_id", instance_id});
    }
    co_return StoreStatus();
  }
  std::optional<Bytes> blob;
  if (status == "InProgress") {
    TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, column<std::int32_t>(row, 0, 1));
    TAMZEL_CO_TRY_ASSIGN(QueryResult at, co_await run_on(tx.connection(), kBlobAt, Params(instance_id, version)));
    if (at.rows() > 0) {
      TAMZEL_CO_TRY_ASSIGN(blob, column<std::optional<Bytes>>(at, 0, 0));
    }
  }
  const wakeup::Announcement announced = look_now_of(blob);
  TAMZEL_CO_TRY(co_await run_on(tx.connection(), kUpsert,
                                Params(instance_id, persistence::signal_kind_text(kind), request.reason,
                                       request.requested_by, announced.channel, announced.payload)));
  TAMZEL_CO_TRY(co_await commit(tx));
  co_return StoreStatus();
}

Async<StoreResult<std::optional<SignalRequest>>> get(std::shared_ptr<Pool> pool, std::string instance_id,
                                                     SignalKind kind) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "getting signal");
  TAMZEL_CO_TRY_ASSIGN(QueryResult row,
                       co_await run_on_pool(*pool, kGet, Params(instance_id, persistence::signal_kind_text(kind))));
  if (row.rows() == 0) co_return std::optional<SignalRequest>();
  SignalRequest request;
  TAMZEL_CO_TRY_ASSIGN(request.reason, column<std::optional<std::string>>(row, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(request.requested_by, column<std::optional<std::string>>(row, 0, 1));
  TAMZEL_CO_TRY_ASSIGN(request.requested_at, column<UtcInstant>(row, 0, 2));
  co_return std::optional(std::move(request));
}

Async<StoreStatus> clear(std::shared_ptr<Pool> pool, std::string instance_id, SignalKind kind) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "clearing signal");
  TAMZEL_CO_TRY(co_await run_on_pool(*pool, kDeleteSignal, Params(instance_id, persistence::signal_kind_text(kind))));
  co_return StoreStatus();
}

}  // namespace

Async<StoreStatus> PostgresBackend::store_signal(std::string_view instance_id, SignalKind kind, SignalRequest request) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.store_signal", {"instance_id", instance_id},
              {"db.system", "postgresql"}, {"kind", persistence::signal_kind_text(kind)}),
      [pool = pool_, id = std::string(instance_id), kind, request = std::move(request)] {
        return store(pool, id, kind, request);
      });
}

Async<StoreResult<std::optional<SignalRequest>>> PostgresBackend::get_signal(std::string_view instance_id,
                                                                             SignalKind kind) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.get_signal", {"instance_id", instance_id},
              {"db.system", "postgresql"}, {"kind", persistence::signal_kind_text(kind)}),
      [pool = pool_, id = std::string(instance_id), kind] { return get(pool, id, kind); });
}

Async<StoreStatus> PostgresBackend::clear_signal(std::string_view instance_id, SignalKind kind) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.clear_signal", {"instance_id", instance_id},
              {"db.system", "postgresql"}, {"kind", persistence::signal_kind_text(kind)}),
      [pool = pool_, id = std::string(instance_id), kind] { return clear(pool, id, kind); });
}

}  // namespace tamzel::postgres
