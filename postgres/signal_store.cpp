// Pending lifecycle requests: storing, reading and removing them.
#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/op_span.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/sql.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

// The instance's status, and the blob of its current version while it is
// in progress, which the request is announced from.
constexpr std::string_view kLockState = R"sql(
SELECT s.status,
CASE WHEN s.status = 'InProgress' THEN (
SELECT h.data FROM tamzel_workflow_snapshot_history h
WHERE h.instance_id = s.instance_id AND h.version = s.history_version
) END AS data
FROM tamzel_workflow_snapshots s
WHERE s.instance_id = $1
FOR UPDATE OF s)sql";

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
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on(tx.connection(), kLockState, Params(instance_id)));
  if (row.rows() == 0) co_return Err(BackendError::not_found(std::string(instance_id)));
  TAMZEL_CO_TRY_ASSIGN(std::string status, column<std::string>(row, 0, 0));
  if (auto refused = refusal(kind, status)) co_return Err(std::move(*refused));
  if (already_holds(kind, status)) {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return StoreStatus();
  }
  TAMZEL_CO_TRY_ASSIGN(std::optional<Bytes> blob, column<std::optional<Bytes>>(row, 0, 1));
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
      store(pool_, std::string(instance_id), kind, std::move(request)));
}

Async<StoreResult<std::optional<SignalRequest>>> PostgresBackend::get_signal(std::string_view instance_id,
                                                                             SignalKind kind) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.get_signal", {"instance_id", instance_id},
              {"db.system", "postgresql"}, {"kind", persistence::signal_kind_text(kind)}),
      get(pool_, std::string(instance_id), kind));
}

Async<StoreStatus> PostgresBackend::clear_signal(std::string_view instance_id, SignalKind kind) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.clear_signal", {"instance_id", instance_id},
              {"db.system", "postgresql"}, {"kind", persistence::signal_kind_text(kind)}),
      clear(pool_, std::string(instance_id), kind));
}

}  // namespace tamzel::postgres
