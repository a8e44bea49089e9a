// Applying pending pause and cancel requests, and unpausing. Each is one
// transaction: lock the snapshots row, then the request row; change the
// snapshot; write the row at the locked version plus one with one history
// row of that version; remove the applied request; commit. A request is
// therefore applied at most once, and deleted only by the transaction that
// applies it.
//
// Every transaction that touches an instance takes its snapshots row first
// (storing a request, saves, event delivery, deleting the instance), so two
// of them never hold one row each while waiting for the other's.
#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/request_writes.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/sql.hpp"
#include "postgres/statement_size.hpp"
#include "postgres/wait_take.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

constexpr std::string_view kLockRequest = R"sql(
SELECT reason, requested_by
FROM tamzel_workflow_signals
WHERE instance_id = $1 AND kind = $2
FOR UPDATE)sql";

// The same, for a check that stands aside for workers: whether a live claim
// on the instance is held but the caller's own ($3 worker, $4 task; NULL
// for none). Read under the snapshots row lock, which every claim takes
// too, so a claim committed before this read is seen and none is taken
// after it until this transaction ends.
constexpr std::string_view kLockUnclaimedRequest = R"sql(
SELECT reason, requested_by, EXISTS (
SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = $1
AND (c.expires_at IS NULL OR c.expires_at > now())
AND (c.worker_id IS DISTINCT FROM $3::text OR c.task_id IS DISTINCT FROM $4::bytea)
) AS held
FROM tamzel_workflow_signals
WHERE instance_id = $1 AND kind = $2
FOR UPDATE)sql";

// Pause and unpause.
constexpr std::string_view kUpdateRow = R"sql(
WITH upd AS (
UPDATE tamzel_workflow_snapshots
SET status = $1, current_task_id = $2,
completed_task_count = $3, position_kind = $4,
delay_wake_at = $5, history_version = $6,
data_hash = $7, updated_at = now()
WHERE instance_id = $8
RETURNING 1
)
SELECT pg_notify($9, $10) FROM upd WHERE $10 IS NOT NULL)sql";

constexpr std::string_view kStoredKinds = "SELECT kind FROM tamzel_workflow_signals WHERE instance_id = $1";

// The kinds of request stored for the instance, read in one plain statement
// for both. Nearly every check finds none, and this spares it the
// transaction's round trips. A request stored just after this read is
// applied by the next check, as one stored just after the locking read
// would be.
struct StoredKinds {
  bool cancel = false;
  bool pause = false;
};

Async<StoreResult<StoredKinds>> stored_kinds(Pool& pool, std::string_view instance_id) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on_pool(pool, kStoredKinds, Params(instance_id)));
  StoredKinds kinds;
  for (int r = 0; r < rows.rows(); ++r) {
    TAMZEL_CO_TRY_ASSIGN(const std::string kind, column<std::string>(rows, r, 0));
    (kind == persistence::signal_kind_text(SignalKind::Cancel) ? kinds.cancel : kinds.pause) = true;
  }
  co_return kinds;
}

struct PendingRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
};

using persistence::StandAside;

// The request row of that kind, locked until the transaction ends; none
// when there is none, or when a claim it stands aside for is held.
Async<StoreResult<std::optional<PendingRequest>>> lock_request(Transaction& tx, std::string_view instance_id,
                                                               SignalKind kind, const StandAside* aside) {
  const std::string_view kind_text = persistence::signal_kind_text(kind);
  Params params(instance_id, kind_text);
  if (aside) {
    std::optional<std::string> worker;
    std::optional<TaskId> task;
    if (aside->holder) {
      worker = aside->holder->worker_id;
      task = aside->holder->task_id;
    }
    params.add(worker).add(task);
  }
  const std::string_view statement = aside ? kLockUnclaimedRequest : kLockRequest;
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on(tx.connection(), statement, std::move(params)));
  if (row.rows() == 0) co_return std::optional<PendingRequest>();
  if (aside) {
    TAMZEL_CO_TRY_ASSIGN(const bool held, column<bool>(row, 0, 2));
    if (held) co_return std::optional<PendingRequest>();
  }
  PendingRequest request;
  TAMZEL_CO_TRY_ASSIGN(request.reason, column<std::optional<std::string>>(row, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(request.requested_by, column<std::optional<std::string>>(row, 0, 1));
  co_return std::optional(std::move(request));
}

// A request about to be applied: its transaction, the request and the
// instance's snapshot (both locked until the transaction ends), and the
// version the change is written at.
struct Applicable {
  Transaction tx;
  PendingRequest request;
  history::Locked locked;
  std::int32_t version = 0;
};

// How a check applies requests: standing aside for which claims, if any,
// and whether it waits for an instance's row another transaction holds. A
// check that passes such a row over says so in `held`.
struct CheckMode {
  std::optional<StandAside> aside;
  history::RowWait wait = history::RowWait::Block;
  bool held = false;
  // Only a request of this instance is applied (a durable run's, or a
  // claim holder's): never one of an instance that replaced it.
  std::optional<persistence::Incarnation> only;
};

// Opens the transaction that applies a pending request of that kind, when
// there is one and its instance takes it (request_applies_to). Otherwise there is
// nothing to apply and the transaction is rolled back, its own failure being
// the one to report.
Async<StoreResult<std::optional<Applicable>>> open_applicable(Pool& pool, std::string_view instance_id,
                                                              SignalKind kind, CheckMode& mode) {
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(pool));
  StoreResult<std::optional<history::Locked>> read =
      co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id, mode.wait);
  if (!read) {
    // A state that does not decode leaves the session sound: it is rolled
    // back and kept rather than closed, since every poll meets that
    // instance again and would otherwise pay for a new session each time.
    (void)co_await rollback(tx);
    co_return Err(std::move(read).error());
  }
  std::optional<history::Locked> locked = std::move(read).value();
  // Passed over, the row was held: a poll found it just before.
  if (!locked && mode.wait == history::RowWait::SkipHeld) mode.held = true;
  std::optional<PendingRequest> request;
  const bool of_instance = locked && (!mode.only || locked->incarnation == *mode.only);
  if (of_instance && persistence::request_applies_to(kind, locked->snapshot.state)) {
    const StandAside* aside = mode.aside ? &*mode.aside : nullptr;
    TAMZEL_CO_TRY_ASSIGN(request, co_await lock_request(tx, instance_id, kind, aside));
  }
  if (!request) {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return std::optional<Applicable>();
  }
  TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, history::next_version(instance_id, locked->version));
  co_return std::optional(Applicable{std::move(tx), std::move(*request), std::move(*locked), version});
}

// The row as the changed snapshot says (pause and unpause), announcing the
// instance when it now stands in progress where a worker takes it up: at a
// task (also one whose result it recorded last, a worker's to finish), or
// waiting for a time, with its due time. A change that could not be stored
// failed the instance instead (encode_request_change), which ends it.
Async<StoreStatus> write_row(Transaction& tx, const WorkflowSnapshot& snapshot, std::int32_t version,
                             const EncodedBlob& encoded) {
  if (snapshot.state.is<WorkflowSnapshotState::Failed>()) {
    co_return co_await write_finished(tx.connection(), snapshot, version, std::nullopt, encoded);
  }
  const SnapshotColumns row = snapshot_columns(snapshot);
  const wakeup::Announcement announced = wakeup::build_unheld_announcement(snapshot);
  Params params(row.status, row.current_task_id, row.completed_task_count, row.position_kind, row.delay_wake_at,
                version, Hash32(encoded.hash), snapshot.instance_id, announced.channel, announced.payload);
  TAMZEL_CO_TRY(co_await run_on(tx.connection(), kUpdateRow, std::move(params)));
  TAMZEL_CO_TRY(co_await history::append_history(tx.connection(), snapshot.instance_id, version, row.status,
                                                 row.current_task_id, encoded.blob, Hash32(encoded.hash)));
  co_return StoreStatus();
}

// Applies a pause request the probe found stored.
Async<StoreResult<bool>> apply_pause(Pool& pool, std::string_view instance_id, CheckMode& mode) {
  TAMZEL_CO_TRY_ASSIGN(std::optional<Applicable> found,
                       co_await open_applicable(pool, instance_id, SignalKind::Pause, mode));
  if (!found) co_return false;
  Transaction& tx = found->tx;
  const std::int32_t version = found->version;
  WorkflowSnapshot& snapshot = found->locked.snapshot;
  snapshot.mark_paused(PauseRequest::make(std::move(found->request.reason), std::move(found->request.requested_by)));
  TAMZEL_CO_TRY_ASSIGN(const EncodedBlob encoded, encode_request_change(snapshot));
  TAMZEL_CO_TRY(co_await write_row(tx, snapshot, version, encoded));
  TAMZEL_CO_TRY(co_await drop_lapsed_claims(tx.connection(), snapshot.instance_id));
  TAMZEL_CO_TRY(co_await run_on(tx.connection(), kDeleteSignal, Params(snapshot.instance_id, "Pause")));
  TAMZEL_CO_TRY(co_await commit(tx));
  if (snapshot.state.is<WorkflowSnapshotState::Paused>()) {
    TZ_EVENT(log::Level::Info, kSignalTarget.view(), "workflow paused", {"instance_id", instance_id});
  }
  co_return true;
}

// Cancels the locked instance as its stored cancel request asks, removes
// that request and commits.
Async<StoreStatus> cancel_as_requested(Transaction& tx, WorkflowSnapshot& snapshot, std::int32_t version,
                                       PendingRequest request, std::optional<TaskId> interrupted_at_task) {
  TAMZEL_CO_TRY(co_await write_cancelled(tx.connection(), snapshot, version, std::move(request.reason),
                                         std::move(request.requested_by), interrupted_at_task));
  TAMZEL_CO_TRY(co_await run_on(tx.connection(), kDeleteSignal, Params(snapshot.instance_id, "Cancel")));
  TAMZEL_CO_TRY(co_await commit(tx));
  if (snapshot.state.is<WorkflowSnapshotState::Cancelled>()) {
    TZ_EVENT(log::Level::Info, kSignalTarget.view(), "workflow cancelled", {"instance_id", snapshot.instance_id});
  }
  co_return StoreStatus();
}

// Applies a cancel request the probe found stored.
Async<StoreResult<bool>> apply_cancel(Pool& pool, std::string_view instance_id,
                                      std::optional<TaskId> interrupted_at_task, CheckMode& mode) {
  TAMZEL_CO_TRY_ASSIGN(std::optional<Applicable> found,
                       co_await open_applicable(pool, instance_id, SignalKind::Cancel, mode));
  if (!found) co_return false;
  TAMZEL_CO_TRY(co_await cancel_as_requested(found->tx, found->locked.snapshot, found->version,
                                             std::move(found->request), interrupted_at_task));
  co_return true;
}

Async<StoreResult<bool>> check_pause(std::shared_ptr<Pool> pool, std::string instance_id) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "checking for pause signal");
  TAMZEL_CO_TRY_ASSIGN(const StoredKinds stored, co_await stored_kinds(*pool, instance_id));
  if (!stored.pause) co_return false;
  CheckMode mode;
  co_return co_await apply_pause(*pool, instance_id, mode);
}

Async<StoreResult<bool>> check_cancel(std::shared_ptr<Pool> pool, std::string instance_id,
                                      std::optional<TaskId> interrupted_at_task) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "checking for cancel signal");
  TAMZEL_CO_TRY_ASSIGN(const StoredKinds stored, co_await stored_kinds(*pool, instance_id));
  if (!stored.cancel) co_return false;
  CheckMode mode;
  co_return co_await apply_cancel(*pool, instance_id, interrupted_at_task, mode);
}

// Both checks after one probe: a cancel first, then a pause.
Async<StoreResult<RequestsLook>> check_requests(std::shared_ptr<Pool> pool, std::string instance_id,
                                                std::optional<TaskId> interrupted_at_task, CheckMode mode) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "checking for cancel and pause signals");
  TAMZEL_CO_TRY_ASSIGN(const StoredKinds stored, co_await stored_kinds(*pool, instance_id));
  if (stored.cancel) {
    TAMZEL_CO_TRY_ASSIGN(const bool cancelled, co_await apply_cancel(*pool, instance_id, interrupted_at_task, mode));
    if (cancelled) co_return RequestsLook{.applied = SignalKind::Cancel, .held = false};
  }
  if (stored.pause && !mode.held) {
    TAMZEL_CO_TRY_ASSIGN(const bool paused, co_await apply_pause(*pool, instance_id, mode));
    if (paused) co_return RequestsLook{.applied = SignalKind::Pause, .held = false};
  }
  co_return RequestsLook{.applied = std::nullopt, .held = mode.held};
}

Async<StoreResult<std::optional<SignalKind>>> applied_kind(Async<StoreResult<RequestsLook>> look) {
  TAMZEL_CO_TRY_ASSIGN(const RequestsLook done, co_await std::move(look));
  co_return done.applied;
}

// An instance unpaused at a signal wait for which an event was buffered
// meanwhile (one sent while it was paused waits in the buffer): the event
// ends the wait now, as it would have had it come after the unpause, in the
// same transaction (take_at_wait), or the instance fails where it cannot
// take it. Nothing else would take it for a wait without a timeout. Whether
// that wrote the unpaused instance's version.
// A pause request that waits is applied first, at the wait.
Async<StoreResult<bool>> unpause_at_wait(Connection& tx, WorkflowSnapshot& snapshot) {
  const ExecutionPosition::AtSignal* wait = snapshot.signal_wait();
  if (!wait) co_return false;
  const ExecutionPosition::AtSignal at = *wait;
  co_return co_await take_at_wait(tx, snapshot, at, snapshot.payload_copies, true);
}

Async<StoreResult<WorkflowSnapshot>> apply_unpause(std::shared_ptr<Pool> pool, std::string instance_id) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "unpausing workflow");
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                       co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id));
  if (!locked) co_return Err(BackendError::not_found(std::string(instance_id)));
  WorkflowSnapshot& snapshot = locked->snapshot;
  if (!snapshot.state.is<WorkflowSnapshotState::Paused>()) {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return Err(BackendError::cannot_pause("Workflow is not paused (current state: \"" +
                                             std::string(snapshot.state.name()) + "\")"));
  }
  TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, history::next_version(instance_id, locked->version));
  snapshot.trace_parent = std::move(locked->trace_parent);
  // A cancel asked of the paused instance goes first: the unpause never
  // lets the instance run past it.
  TAMZEL_CO_TRY_ASSIGN(std::optional<PendingRequest> cancel,
                       co_await lock_request(tx, instance_id, SignalKind::Cancel, nullptr));
  if (cancel) {
    TAMZEL_CO_TRY(co_await cancel_as_requested(tx, snapshot, version, std::move(*cancel), std::nullopt));
    co_return std::move(snapshot);
  }
  snapshot.mark_unpaused();
  TAMZEL_CO_TRY_ASSIGN(const bool written, co_await unpause_at_wait(tx.connection(), snapshot));
  if (!written) {
    // The caller gets the snapshot with its outputs, so they go back in
    // after encoding.
    TAMZEL_CO_TRY_ASSIGN(const EncodedBlob encoded, encode_request_change(snapshot, true));
    TAMZEL_CO_TRY(co_await write_row(tx, snapshot, version, encoded));
  }
  TAMZEL_CO_TRY(co_await commit(tx));
  if (!snapshot.state.is<WorkflowSnapshotState::Failed>()) {
    TZ_EVENT(log::Level::Info, kSignalTarget.view(), "workflow unpaused", {"instance_id", instance_id});
  }
  co_return std::move(snapshot);
}

// The span field's debug form of the optional task.
std::string interrupted_at_task_text(const std::optional<TaskId>& task) {
  return task ? "Some(" + task->debug_text() + ")" : "None";
}

// Both request checks in their one span, whether or not they stand aside
// for workers.
Async<StoreResult<RequestsLook>> requests_in_span(std::shared_ptr<Pool> pool, std::string_view instance_id,
                                                  std::optional<TaskId> interrupted_at_task, CheckMode mode) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.check_and_apply_requests", {"instance_id", instance_id},
              {"interrupted_at_task", log::Debug{interrupted_at_task_text(interrupted_at_task)}},
              {"db.system", "postgresql"}),
      [pool = std::move(pool), id = std::string(instance_id), interrupted_at_task, mode = std::move(mode)] {
        return check_requests(pool, id, interrupted_at_task, mode);
      });
}

}  // namespace

Async<StoreResult<bool>> PostgresBackend::check_and_pause(std::string_view instance_id) {
  return in_op_span<kSignalTarget>(TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.check_and_pause",
                                           {"instance_id", instance_id}, {"db.system", "postgresql"}),
                                   [pool = pool_, id = std::string(instance_id)] { return check_pause(pool, id); });
}

Async<StoreResult<bool>> PostgresBackend::check_and_cancel(std::string_view instance_id,
                                                           std::optional<TaskId> interrupted_at_task) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.check_and_cancel", {"instance_id", instance_id},
              {"interrupted_at_task", log::Debug{interrupted_at_task_text(interrupted_at_task)}},
              {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), interrupted_at_task] {
        return check_cancel(pool, id, interrupted_at_task);
      });
}

namespace {

Async<StoreResult<std::optional<SignalKind>>> nothing_applied() { co_return std::optional<SignalKind>(); }

}  // namespace

Async<StoreResult<std::optional<SignalKind>>> PostgresBackend::check_and_apply_requests(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, const persistence::RunFence* fence) {
  CheckMode mode;
  if (fence) {
    // A run that has read nothing stands on no instance.
    if (!fence->incarnation) return nothing_applied();
    mode.only = fence->incarnation;
  }
  return applied_kind(requests_in_span(pool_, instance_id, interrupted_at_task, std::move(mode)));
}

Async<StoreResult<std::optional<SignalKind>>> PostgresBackend::apply_requests_unless_claimed(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
    std::optional<persistence::ClaimHolder> holder) {
  std::optional<persistence::Incarnation> only;
  if (holder) only = holder->incarnation;
  return applied_kind(requests_in_span(pool_, instance_id, interrupted_at_task,
                                      CheckMode{.aside = StandAside{std::move(holder)}, .only = only}));
}

Async<StoreResult<RequestsLook>> PostgresBackend::apply_requests_unless_held(std::string_view instance_id,
                                                                            std::optional<TaskId> interrupted_at_task) {
  return requests_in_span(pool_, instance_id, interrupted_at_task,
                          CheckMode{.aside = StandAside{}, .wait = history::RowWait::SkipHeld, .only = std::nullopt});
}

Async<StoreResult<WorkflowSnapshot>> PostgresBackend::unpause(std::string_view instance_id) {
  return in_op_span<kSignalTarget>(TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.unpause",
                                           {"instance_id", instance_id}, {"db.system", "postgresql"}),
                                   [pool = pool_, id = std::string(instance_id)] { return apply_unpause(pool, id); });
}

}  // namespace tamzel::postgres
