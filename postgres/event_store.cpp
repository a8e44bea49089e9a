// External events: buffered first in, first out per instance and signal
// name, or delivered at once to an instance waiting for exactly that signal.
#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/sql.hpp"
#include "postgres/statement_size.hpp"
#include "postgres/wait_take.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

constexpr std::string_view kProbe = "SELECT status FROM tamzel_workflow_snapshots WHERE instance_id = $1";

constexpr std::string_view kBuffer =
    "INSERT INTO tamzel_workflow_events (instance_id, signal_name, payload) VALUES ($1, $2, $3)";

// The same under the instance's row lock, announcing the instance ($4
// channel, $5 payload or none) when nobody holds a live claim on it: while
// this transaction holds the row, every poll passes the instance over, so
// one that stands ready for a worker (a task another worker has just
// settled) would otherwise be left for the next poll tick.
constexpr std::string_view kBufferAnnouncing = R"sql(
WITH buffered AS (
INSERT INTO tamzel_workflow_events (instance_id, signal_name, payload) VALUES ($1, $2, $3)
RETURNING 1
)
SELECT pg_notify($4, $5) FROM buffered
WHERE $5 IS NOT NULL
AND NOT EXISTS (SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = $1 AND (c.expires_at IS NULL OR c.expires_at > now())))sql";

// The send's side of the event gate (kEventGateArgs), and the event
// buffered under it only while the instance is still neither in progress
// nor paused, as read once the gate is held: no row when it is, and the
// event goes to the instance under its row lock instead.
const std::string& gate_statement() {
  static const std::string text = "SELECT pg_advisory_xact_lock(" + std::string(kEventGateArgs) + ")";
  return text;
}
constexpr std::string_view kBufferUnlessTaken = R"sql(
INSERT INTO tamzel_workflow_events (instance_id, signal_name, payload)
SELECT $1, $2, $3
WHERE NOT EXISTS (SELECT 1 FROM tamzel_workflow_snapshots
WHERE instance_id = $1 AND status IN ('InProgress', 'Paused'))
RETURNING 1)sql";

// The wait's result lands in its task row (the blob carries no outputs);
// the instance is announced when it now stands at a task.
constexpr std::string_view kResumeAtSignal = R"sql(
WITH upd AS (
UPDATE tamzel_workflow_snapshots
SET status = $1, current_task_id = $2, completed_task_count = $3,
position_kind = $4, delay_wake_at = $5, history_version = $6, data_hash = $7,
completed_at = CASE WHEN $13 THEN now() ELSE completed_at END,
updated_at = now()
WHERE instance_id = $8
RETURNING 1
),
task_output AS (
INSERT INTO tamzel_workflow_tasks (instance_id, task_id, status, completed_at, output)
VALUES ($8, $11, 'completed', now(), $12)
ON CONFLICT (instance_id, task_id) DO UPDATE SET
status = 'completed', completed_at = now(), error = NULL, output = EXCLUDED.output
RETURNING 1
)
SELECT pg_notify($9, $10) FROM upd WHERE $10 IS NOT NULL)sql";

// The wait an event of this name completes: the snapshot is in progress at
// a signal wait of exactly that name (its timeout does not matter).
std::optional<ExecutionPosition::AtSignal> signal_resume_target(const WorkflowSnapshot& snapshot,
                                                                std::string_view signal_name) {
  const ExecutionPosition::AtSignal* wait = snapshot.signal_wait();
  if (!wait || wait->signal_name != signal_name) return std::nullopt;
  return *wait;
}

Async<StoreStatus> send(std::shared_ptr<Pool> pool, std::string instance_id, std::string signal_name,
                        SharedBytes payload) {
  payload = or_empty(std::move(payload));
  const Bytes& bytes = *payload;
  // A payload becomes the result of the wait that takes it: one that could
  // not be kept as such is refused before anything is sent.
  TAMZEL_CO_TRY(check_result(instance_id, payload_name(signal_name), payload));
  // The probe only spares a transaction for instances that can never take
  // the event (none yet, or finished); whether the event completes a wait is
  // decided again under the row lock. A paused instance may be unpaused at
  // its wait at any moment, and the unpause looks for buffered events under
  // the row lock: buffered under the lock too, the event is either seen by
  // the unpause or finds the instance waiting for it.
  TAMZEL_CO_TRY_ASSIGN(QueryResult probe, co_await run_on_pool(*pool, kProbe, Params(instance_id)));
  bool may_move = false;
  if (probe.rows() > 0) {
    TAMZEL_CO_TRY_ASSIGN(std::string status, column<std::string>(probe, 0, 0));
    may_move = status == "InProgress" || status == "Paused";
  }
  if (!may_move) {
    TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "buffering external event (probe: not in progress)",
             {"instance_id", instance_id}, {"signal_name", signal_name});
    // The instance may be created and reach its wait between the probe and
    // the insert: buffered under the gate, the event is seen by that park,
    // or finds the instance there and goes to it as below.
    TAMZEL_CO_TRY_ASSIGN(Transaction gated, co_await begin_on_pool(*pool));
    TAMZEL_CO_TRY(co_await run_on(gated.connection(), gate_statement(), Params(instance_id)));
    TAMZEL_CO_TRY_ASSIGN(QueryResult buffered, co_await run_on(gated.connection(), kBufferUnlessTaken,
                                                               Params(instance_id, signal_name, bytes)));
    if (buffered.rows() > 0) {
      TAMZEL_CO_TRY(co_await commit(gated));
      co_return StoreStatus();
    }
    TAMZEL_CO_TRY(co_await rollback(gated));
  }

  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                       co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id));
  const auto target = locked ? signal_resume_target(locked->snapshot, signal_name) : std::nullopt;
  // Beside the instance it goes to, recorded as its wait's result where it
  // ends one now.
  if (locked) {
    const std::optional<TaskId> wait = target ? std::optional(target->signal_id) : std::nullopt;
    ValueCopies copies;
    if (target) copies.records = locked->snapshot.payload_copies;
    TAMZEL_CO_TRY(check_result(locked->snapshot, wait, payload_name(signal_name), payload, copies));
  }
  if (!target) {
    TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "buffering external event", {"instance_id", instance_id},
             {"signal_name", signal_name});
    const wakeup::Announcement announced =
        locked ? wakeup::build_unheld_announcement(locked->snapshot) : wakeup::Announcement{};
    TAMZEL_CO_TRY(co_await run_on(tx.connection(), kBufferAnnouncing,
                                  Params(instance_id, signal_name, bytes, announced.channel, announced.payload)));
    TAMZEL_CO_TRY(co_await commit(tx));
    co_return StoreStatus();
  }

  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "auto-resuming workflow at signal", {"instance_id", instance_id},
           {"signal_name", signal_name});
  WorkflowSnapshot& snapshot = locked->snapshot;
  // An older payload buffered for this wait (one that came before the
  // instance got there, whose taker never came) ends it first: payloads are
  // taken in the order they were sent, and this one waits its turn.
  snapshot.trace_parent = locked->trace_parent;
  TAMZEL_CO_TRY_ASSIGN(const bool older_taken, co_await take_at_wait(tx.connection(), snapshot, *target,
                                                                             snapshot.payload_copies));
  if (older_taken) {
    TAMZEL_CO_TRY(co_await run_on(tx.connection(), kBuffer, Params(instance_id, signal_name, bytes)));
    TAMZEL_CO_TRY(co_await commit(tx));
    co_return StoreStatus();
  }
  TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, history::next_version(instance_id, locked->version));
  snapshot.mark_task_completed(target->signal_id, payload);
  if (target->next_task_id) {
    snapshot.update_position(ExecutionPosition::AtTask{*target->next_task_id});
  } else {
    snapshot.mark_completed(payload);
  }
  TAMZEL_CO_TRY_ASSIGN(const EncodedBlob encoded, StatementLoad(instance_id).carry_blob(snapshot));
  const SnapshotColumns row = snapshot_columns(snapshot);
  const wakeup::Announcement announced = wakeup::build_ready_announcement(snapshot);
  Params params(row.status, row.current_task_id, row.completed_task_count, row.position_kind, row.delay_wake_at,
                version, Hash32(encoded.hash), instance_id, announced.channel, announced.payload, target->signal_id,
                bytes, row.terminal);
  TAMZEL_CO_TRY(co_await run_on(tx.connection(), kResumeAtSignal, std::move(params)));
  TAMZEL_CO_TRY(co_await history::append_history(tx.connection(), instance_id, version, row.status, row.current_task_id,
                                                 encoded.blob, Hash32(encoded.hash)));
  // The wait consumed the event: it is not buffered.
  TAMZEL_CO_TRY(co_await commit(tx));
  co_return StoreStatus();
}

Async<StoreResult<std::optional<SharedBytes>>> consume(std::shared_ptr<Pool> pool, std::string instance_id,
                                                       std::string signal_name) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "consuming oldest buffered event");
  TAMZEL_CO_TRY_ASSIGN(QueryResult row,
                       co_await run_on_pool(*pool, kConsumeOldestEvent, Params(instance_id, signal_name)));
  if (row.rows() == 0) co_return std::optional<SharedBytes>();
  TAMZEL_CO_TRY_ASSIGN(Bytes payload, column<Bytes>(row, 0, 0));
  co_return std::optional(share(std::move(payload)));
}

// A durable run's fence moved by a save inside a transaction stays there
// only once the commit is heard: a transaction that failed, its commit
// too (whose answer may be lost), or that writes nothing, leaves the fence
// where it stood. A retry then meets the failed attempt's version, if that
// one landed, as another writer's, and asks the run's mark whose it is;
// standing on it unknowingly, the retry would write its own next state
// over it (a park over the wait an earlier attempt ended with an event,
// losing the event).
class FenceUnlessCommitted {
 public:
  explicit FenceUnlessCommitted(persistence::RunFence* fence)
      : fence_(fence), seen_(fence ? fence->version : std::nullopt) {}
  FenceUnlessCommitted(const FenceUnlessCommitted&) = delete;
  FenceUnlessCommitted& operator=(const FenceUnlessCommitted&) = delete;
  ~FenceUnlessCommitted() {
    if (fence_ != nullptr && !committed_) fence_->version = seen_;
  }
  Async<StoreStatus> commit(Transaction& tx) {
    TAMZEL_CO_TRY(co_await postgres::commit(tx));
    committed_ = true;
    co_return StoreStatus();
  }

 private:
  persistence::RunFence* fence_;
  std::optional<std::int64_t> seen_;
  bool committed_ = false;
};

// The oldest event taken in `tx` and what `record` makes of it saved there:
// the deletion and the save commit together, so a process that dies between
// them loses no event, and a failed save leaves it the oldest of its buffer.
// Over an instance that has finished, or (with `fence`) moved on from the
// version the fence names, the save writes nothing, and the event stays
// buffered too. The caller commits once a payload was taken and recorded,
// and rolls back otherwise.
struct Taken {
  bool buffered = false;  // an event was there to take
  std::optional<SharedBytes> payload;  // taken and recorded
};
Async<StoreResult<Taken>> take_and_record(Transaction& tx, const std::string& instance_id,
                                          const std::string& signal_name,
                                          const persistence::SignalStore::EventRecorder& record, std::size_t copies,
                                          persistence::RunFence* fence) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row,
                       co_await run_on(tx.connection(), kConsumeOldestEvent, Params(instance_id, signal_name)));
  if (row.rows() == 0) co_return Taken{};
  TAMZEL_CO_TRY_ASSIGN(Bytes taken, column<Bytes>(row, 0, 0));
  SharedBytes payload = share(std::move(taken));
  WorkflowSnapshot recorded = record(payload);
  // Refused, the event stays the oldest of its buffer (the transaction
  // rolls back) and the refusal names it: the instance can never take it.
  TAMZEL_CO_TRY(check_taken(recorded, payload_name(signal_name), payload, copies));
  TAMZEL_CO_TRY_ASSIGN(const persistence::NotedSave saved,
                       co_await run_save_statement(tx.connection(), recorded, SaveMode::UnlessFinished, fence));
  if (!saved.written) co_return Taken{.buffered = true, .payload = std::nullopt};
  co_return Taken{.buffered = true, .payload = std::move(payload)};
}

Async<StoreResult<std::optional<SharedBytes>>> consume_and_save(std::shared_ptr<Pool> pool, std::string instance_id,
                                                                std::string signal_name,
                                                                persistence::SignalStore::EventRecorder record,
                                                                std::size_t copies, persistence::RunFence* fence) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "consuming oldest buffered event");
  FenceUnlessCommitted fenced(fence);
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  // The row first: an event sent meanwhile waits for this to commit, and
  // cannot end the wait under the save made here.
  TAMZEL_CO_TRY(co_await history::lock_row(tx.connection(), instance_id));
  TAMZEL_CO_TRY_ASSIGN(Taken taken, co_await take_and_record(tx, instance_id, signal_name, record, copies, fence));
  if (!taken.payload) {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return std::optional<SharedBytes>();
  }
  TAMZEL_CO_TRY(co_await fenced.commit(tx));
  co_return std::move(taken.payload);
}

// The park at a wait, or the end of it with an event that was buffered
// before: the instance's row is locked first, so an event sent meanwhile is
// either buffered before the buffer is read here (buffering takes the row
// lock too) or finds the instance parked and ends the wait itself.
Async<StoreResult<persistence::SignalStore::WaitPark>> park_or_take(std::shared_ptr<Pool> pool,
                                                                    WorkflowSnapshot parked, std::string signal_name,
                                                                    persistence::SignalStore::EventRecorder record,
                                                                    std::size_t copies, persistence::RunFence* fence) {
  using WaitPark = persistence::SignalStore::WaitPark;
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "parking at a signal wait unless an event is buffered for it");
  FenceUnlessCommitted fenced(fence);
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  TAMZEL_CO_TRY(co_await history::lock_row(tx.connection(), parked.instance_id));
  auto unwritten = [&]() -> Async<StoreResult<WaitPark>> {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return WaitPark{};
  };
  TAMZEL_CO_TRY_ASSIGN(Taken taken,
                       co_await take_and_record(tx, parked.instance_id, signal_name, record, copies, fence));
  if (taken.buffered) {
    if (!taken.payload) co_return co_await unwritten();
    TAMZEL_CO_TRY(co_await fenced.commit(tx));
    co_return WaitPark{.written = true, .taken = std::move(taken.payload)};
  }
  TAMZEL_CO_TRY_ASSIGN(const persistence::NotedSave saved,
                       co_await run_save_statement(tx.connection(), parked, SaveMode::UnlessFinished, fence));
  if (!saved.written) co_return co_await unwritten();
  TAMZEL_CO_TRY(co_await fenced.commit(tx));
  co_return WaitPark{.written = true, .taken = std::nullopt};
}

}  // namespace

Async<StoreResult<std::optional<SharedBytes>>> PostgresBackend::consume_event_and_save(
    std::string_view instance_id, std::string_view signal_name, EventRecorder record, std::size_t copies,
    persistence::RunFence* fence) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.consume_event", {"instance_id", instance_id},
              {"signal_name", signal_name}, {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), name = std::string(signal_name), record = std::move(record), copies,
       fence] { return consume_and_save(pool, id, name, record, copies, fence); });
}

Async<StoreResult<persistence::SignalStore::WaitPark>> PostgresBackend::park_at_wait(const WorkflowSnapshot& parked,
                                                                                      std::string_view signal_name,
                                                                                      EventRecorder record,
                                                                                      std::size_t copies,
                                                                                      persistence::RunFence* fence) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.park_at_wait", {"instance_id", parked.instance_id},
              {"signal_name", signal_name}, {"db.system", "postgresql"}),
      [pool = pool_, parked, name = std::string(signal_name), record = std::move(record), copies, fence] {
        return park_or_take(pool, parked, name, record, copies, fence);
      });
}

Async<StoreStatus> PostgresBackend::send_event(std::string_view instance_id, std::string_view signal_name,
                                               SharedBytes payload) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.send_event", {"instance_id", instance_id},
              {"signal_name", signal_name}, {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), name = std::string(signal_name), payload = std::move(payload)] {
        return send(pool, id, name, payload);
      });
}

Async<StoreResult<std::optional<SharedBytes>>> PostgresBackend::consume_event(std::string_view instance_id,
                                                                              std::string_view signal_name) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.consume_event", {"instance_id", instance_id},
              {"signal_name", signal_name}, {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), name = std::string(signal_name)] {
        return consume(pool, id, name);
      });
}

}  // namespace tamzel::postgres
