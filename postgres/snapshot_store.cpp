// Saving, loading and deleting snapshots, and recording one task's output.
#include <algorithm>
#include <limits>

#include "core/base/try.hpp"
#include "core/model/current_task.hpp"
#include "postgres/backend.hpp"
#include "postgres/claim_lease.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/sql.hpp"
#include "postgres/statement_size.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

using persistence::NotedSave;

namespace {

// One version of an instance in one statement: the row (inserted, or
// updated unless it is already finished), its history row, the current
// task's row, the end of the run's active task rows, the output of the task
// completed last, and the task-ready notification. Every part after the row
// reads `snap`, which yields nothing when the stored row is finished, so a
// save over a finished instance writes nothing at all, and the statement
// answers no row. The notification sits in the outer query because
// PostgreSQL skips a data-modifying CTE that nothing modifies and the outer
// query does not read.
//
// `task_active` leaves out the task that `task_output` writes: the last task
// of a chain keeps the position on itself, and one statement must not
// update the same row twice. `task_terminal` leaves it out too: a save that
// finishes the instance may write its last task's output.
//
// The outer query also says whether a lifecycle request of the instance is
// stored, so that the run guard right after a save needs no probe of its
// own when there is none. It asks once the row is written, and so locked:
// storing a request locks the row too, so a request the answer misses is
// committed after this save, and announced then.
//
// Every save statement takes the parameters $1 to $22 of `save_params`:
// $1 instance id, $2 status, $3 definition hash, $4 current task, $5
// completed task count, $6 error, $7 whether the instance is finished, $8
// position kind, $9 delay wake time, $10 trace parent, $11 task priority,
// $12 task tags, $13 blob hash, $14 blob, $15 the status a finishing save
// gives the run's task rows still active, $16 and $17 the notification's channel
// and payload (none: no notification), $18 and $19 the task whose output is
// written and that output, $20 retry time, $21 failed worker, $22 the
// copies a signal wait's payload is kept in.
// The parts every save statement shares, put into each where its text
// names them ({insert_row}, {row_set}, {version_writes}, {released},
// {answer}), so that one correction reaches them all.
constexpr std::string_view kInsertRow = R"sql(INSERT INTO tamzel_workflow_snapshots
(instance_id, status, definition_hash, current_task_id,
completed_task_count, error, position_kind, delay_wake_at,
trace_parent, task_priority, task_tags, data_hash,
completed_at, updated_at, retry_at, failed_worker, payload_copies)
VALUES ($1, $2, $3, $4, $5, $6, $8, $9, $10, $11, $12, $13,
CASE WHEN $7 THEN now() ELSE NULL END, now(), $20, $21, $22))sql";

// The row's columns as a save sets them, but for its version.
constexpr std::string_view kRowSet = R"sql(status = $2,
definition_hash = $3,
current_task_id = $4,
completed_task_count = $5,
error = $6,
position_kind = $8,
delay_wake_at = $9,
trace_parent = $10,
task_priority = $11,
task_tags = $12,
data_hash = $13,
retry_at = $20,
failed_worker = $21,
payload_copies = $22,
completed_at = CASE WHEN $7 THEN now() ELSE tamzel_workflow_snapshots.completed_at END,
updated_at = now())sql";

constexpr std::string_view kVersionWrites = R"sql(hist AS (
INSERT INTO tamzel_workflow_snapshot_history
(instance_id, version, status, current_task_id, data, data_hash, settle_mark)
SELECT $1, snap.history_version, $2, $4, $14, $13, {mark}
FROM snap
RETURNING 1
),
task_active AS (
INSERT INTO tamzel_workflow_tasks (instance_id, task_id, status, started_at)
SELECT $1, $4, 'active', now()
FROM snap
WHERE $4 IS NOT NULL AND NOT $7
AND $4 IS DISTINCT FROM $18
ON CONFLICT (instance_id, task_id) DO UPDATE SET
status = CASE
WHEN tamzel_workflow_tasks.status = 'completed' THEN tamzel_workflow_tasks.status
ELSE 'active'
END,
started_at = COALESCE(tamzel_workflow_tasks.started_at, now())
RETURNING 1
),
task_terminal AS (
UPDATE tamzel_workflow_tasks
SET status = $15, completed_at = now(), error = $6
WHERE instance_id = $1 AND status = 'active' AND $7
AND task_id IS DISTINCT FROM $18
AND EXISTS (SELECT 1 FROM snap)
RETURNING 1
),
task_output AS (
INSERT INTO tamzel_workflow_tasks
(instance_id, task_id, status, completed_at, output)
SELECT $1, $18, 'completed', now(), $19
FROM snap
WHERE $18 IS NOT NULL
ON CONFLICT (instance_id, task_id) DO UPDATE SET
status = 'completed',
completed_at = now(),
error = NULL,
output = EXCLUDED.output
WHERE tamzel_workflow_tasks.output IS NULL
OR tamzel_workflow_tasks.output IS DISTINCT FROM EXCLUDED.output
RETURNING 1
))sql";

constexpr std::string_view kReleased = R"sql(released AS (
DELETE FROM tamzel_workflow_claims
WHERE $26 AND instance_id = $1 AND worker_id = $24 AND task_id = $25
AND EXISTS (SELECT 1 FROM snap)
RETURNING 1
))sql";

// A worker's save (or a poll's move) that completes the instance is made
// only while no lifecycle request of it waits: a request stored while the
// instance's last task ran is applied first, as it would have been after any
// other task. Asked of the row as locked (storing a request writes the row,
// so a save that waited for it checks this again; see
// tamzel_requests_pending).
constexpr std::string_view kUnlessRequested =
    "AND NOT ($2 = 'Completed' AND tamzel_requests_pending($1))";

constexpr std::string_view kAnswer = R"sql(SELECT history_version,
CASE WHEN $17 IS NOT NULL THEN pg_notify($16, $17) END,
tamzel_requests_pending($1) AS requested)sql";

// A statement's text with the shared parts, and the claims' conflict clause
// (see claim_lease.hpp), put in: made once, on first use. The version
// written by a worker's save carries its settle mark ($31; see
// {marked_version_writes}), one a durable run saves or creates the run's
// ($24, $23), any other none.
template <const std::string_view& kText>
const std::string& statement_text() {
  static const std::string text = [] {
    std::string out = replaced_everywhere(kText, "{insert_row}", kInsertRow);
    out = replaced_everywhere(out, "{row_set}", kRowSet);
    out = replaced_everywhere(out, "{marked_version_writes}", replaced_everywhere(kVersionWrites, "{mark}", "$31"));
    out = replaced_everywhere(out, "{version_writes}", replaced_everywhere(kVersionWrites, "{mark}", "NULL"));
    out = replaced_everywhere(out, "{run_version_writes}", replaced_everywhere(kVersionWrites, "{mark}", "$24"));
    out = replaced_everywhere(out, "{created_version_writes}", replaced_everywhere(kVersionWrites, "{mark}", "$23"));
    out = replaced_everywhere(out, "{released}", kReleased);
    out = replaced_everywhere(out, "{answer}", kAnswer);
    out = replaced_everywhere(out, "{unless_requested}", kUnlessRequested);
    return replaced_everywhere(out, "{conflict}", claim_insert_tail());
  }();
  return text;
}

constexpr std::string_view kSaveStatement = R"sql(
WITH snap AS (
{insert_row}
ON CONFLICT (instance_id) DO UPDATE SET
{row_set},
history_version = tamzel_workflow_snapshots.history_version + 1
WHERE tamzel_workflow_snapshots.status NOT IN ('Completed', 'Failed', 'Cancelled')
RETURNING history_version
),
{version_writes}
{answer}
FROM snap)sql";

// A durable run's save updates only a row still at the version the run
// last read or wrote ($23) of the instance it read or created ($25), and
// never inserts one: another writer's version in between (a worker's save,
// a signal's, a poll's move, an applied request) stands, and so does an
// instance that replaced the run's under the same id, whatever version it
// reached; the run learns it from the empty answer. The version written
// carries the run's mark ($24), by which a retry whose earlier attempt lost
// its answer knows that write for its own.
constexpr std::string_view kRunSaveStatement = R"sql(
WITH snap AS (
UPDATE tamzel_workflow_snapshots SET
{row_set},
history_version = tamzel_workflow_snapshots.history_version + 1
WHERE instance_id = $1 AND history_version = $23 AND incarnation = $25
AND status NOT IN ('Completed', 'Failed', 'Cancelled')
RETURNING history_version
),
{run_version_writes}
{answer}
FROM snap)sql";

// A new instance is created only where none is stored; a concurrent creator
// of the same id waits for the first and then writes nothing. The version
// created carries the creating run's mark ($23; NULL for a creator without
// a run), by which a retry whose earlier attempt lost its answer knows the
// instance for its own, and not for one another caller created. The
// answer's last column is the incarnation the new row drew.
constexpr std::string_view kCreateStatement = R"sql(
WITH snap AS (
{insert_row}
ON CONFLICT (instance_id) DO NOTHING
RETURNING history_version, incarnation
),
{created_version_writes}
{answer},
incarnation
FROM snap)sql";

// A worker's save updates only a row still at the version the worker last
// saw ($23) of the instance it claimed ($32) while its claim ($24 worker,
// $25 task) is held, and never inserts one: a row that went away took the
// claim with it, and one that replaced it under the same id is not written
// even where another process under the same worker id claimed the same
// task of it. With $26 the
// claim ends in the same statement, and only when the row was written.
// Without a claim ($24 NULL) the version alone fences the write: a poll's
// move of a parked instance, which nobody claims.
//
// Such a move may also take the claim of the task it moves to for the
// asking worker ($27, lease $28), so that the worker runs it without a
// claim of its own: only when nobody holds the instance and the claimers'
// try-lock is free (`claimable`); the row is marked in the same update, as
// a claim statement marks it. A timed-out signal wait's move ($29 its
// signal) is written only while no event is buffered under that name,
// which would end the wait instead. With $30 the move is written only as
// a poll would have found the instance: due by the database's clock, no
// live claim, no lifecycle request waiting (a move made from a state read
// ahead of its due time). $31 is the settle mark of a worker's save.
constexpr std::string_view kClaimedSaveStatement = R"sql(
WITH claimable AS (
SELECT CASE WHEN $27::text IS NULL OR $4::bytea IS NULL OR $7 THEN FALSE
ELSE NOT EXISTS (SELECT 1 FROM tamzel_workflow_claims
WHERE instance_id = $1 AND (expires_at IS NULL OR expires_at > now()))
AND pg_try_advisory_xact_lock(hashtextextended($1, 0)) END AS ok
),
snap AS (
UPDATE tamzel_workflow_snapshots SET
{row_set},
history_version = tamzel_workflow_snapshots.history_version + 1,
claimed_version = CASE WHEN (SELECT ok FROM claimable) THEN tamzel_workflow_snapshots.history_version + 1
ELSE tamzel_workflow_snapshots.claimed_version END,
claimed_until = CASE WHEN (SELECT ok FROM claimable) THEN COALESCE(now() + $28::interval, 'infinity')
ELSE tamzel_workflow_snapshots.claimed_until END
WHERE instance_id = $1 AND history_version = $23 AND incarnation = $32
AND status NOT IN ('Completed', 'Failed', 'Cancelled')
AND ($24 IS NULL OR EXISTS (SELECT 1 FROM tamzel_workflow_claims
WHERE instance_id = $1 AND worker_id = $24 AND task_id = $25))
AND ($29::text IS NULL OR NOT EXISTS (SELECT 1 FROM tamzel_workflow_events
WHERE instance_id = $1 AND signal_name = $29))
AND (NOT $30 OR (ready_at <= now()
AND NOT EXISTS (SELECT 1 FROM tamzel_workflow_claims
WHERE instance_id = $1 AND (expires_at IS NULL OR expires_at > now()))
AND NOT EXISTS (SELECT 1 FROM tamzel_workflow_signals WHERE instance_id = $1)))
{unless_requested}
RETURNING history_version
),
{marked_version_writes},
{released},
took AS (
INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at)
SELECT $1, $4, $27, now() + $28::interval
FROM snap
WHERE (SELECT ok FROM claimable){conflict}
)
{answer},
took.claimed_epoch, took.expires_epoch,
(SELECT pc.worker_id FROM tamzel_workflow_claims pc WHERE pc.instance_id = took.instance_id) AS taken_over_from
FROM snap LEFT JOIN took ON TRUE)sql";

// A finishing save under a claim writes the instance's last version in
// progress ($27 its current task, $28 its blob, $29 the blob's hash) as the
// version before the one it saves: the row moves on two versions ($30 is
// not used). Otherwise as the claimed save above; the mark is on the
// finished version.
constexpr std::string_view kClaimedFinishingStatement = R"sql(
WITH snap AS (
UPDATE tamzel_workflow_snapshots SET
{row_set},
history_version = tamzel_workflow_snapshots.history_version + 2
WHERE instance_id = $1 AND history_version = $23 AND incarnation = $32
AND status NOT IN ('Completed', 'Failed', 'Cancelled')
AND EXISTS (SELECT 1 FROM tamzel_workflow_claims
WHERE instance_id = $1 AND worker_id = $24 AND task_id = $25)
{unless_requested}
RETURNING history_version
),
{marked_version_writes},
{released},
last_in_progress AS (
INSERT INTO tamzel_workflow_snapshot_history
(instance_id, version, status, current_task_id, data, data_hash)
SELECT $1, snap.history_version - 1, 'InProgress', $27, $28, $29
FROM snap
RETURNING 1
)
{answer}
FROM snap)sql";

// The snapshots row is locked before anything else, as every transaction
// on an instance takes it first; it is deleted last, so that its absence
// can be reported after the orphans went too.
constexpr std::string_view kDeleteDependents[] = {
    "DELETE FROM tamzel_workflow_snapshot_history WHERE instance_id = $1",
    "DELETE FROM tamzel_workflow_tasks WHERE instance_id = $1",
    "DELETE FROM tamzel_workflow_events WHERE instance_id = $1",
    "DELETE FROM tamzel_workflow_signals WHERE instance_id = $1",
    "DELETE FROM tamzel_workflow_claims WHERE instance_id = $1",
};
constexpr std::string_view kDeleteRow = "DELETE FROM tamzel_workflow_snapshots WHERE instance_id = $1";

// Task outputs as the next version, written only while the row still stands
// at the incarnation, version and blob the change was made from ($13, $10,
// $11): otherwise another writer came in between, and nothing is written
// and no row yielded. The outputs come as two arrays of one length ($8 task ids, $9
// outputs), each task at most once: one statement must not update the same
// task row twice. The version carries a durable run's mark ($12; NULL for
// other writers), as its saves do.
constexpr std::string_view kSaveTaskResults = R"sql(
WITH upd AS (
UPDATE tamzel_workflow_snapshots
SET status = $1, current_task_id = $2,
completed_task_count = $3, history_version = $4,
data_hash = $5, updated_at = now()
WHERE instance_id = $6 AND history_version = $10 AND data_hash IS NOT DISTINCT FROM $11 AND incarnation = $13
RETURNING 1
),
hist AS (
INSERT INTO tamzel_workflow_snapshot_history
(instance_id, version, status, current_task_id, data, data_hash, settle_mark)
SELECT $6, $4, $1, $2, $7, $5, $12 FROM upd
RETURNING 1
),
task AS (
INSERT INTO tamzel_workflow_tasks
(instance_id, task_id, status, completed_at, output)
SELECT $6, r.task_id, 'completed', now(), r.output
FROM upd, unnest($8::bytea[], $9::bytea[]) AS r(task_id, output)
ON CONFLICT (instance_id, task_id) DO UPDATE SET
status = 'completed', completed_at = now(), error = NULL,
output = EXCLUDED.output
RETURNING 1
)
SELECT 1 FROM upd)sql";

// Whether the row still stands at an incarnation ($6), version and blob,
// with every task's row holding its output ($4 task ids, $5 outputs).
constexpr std::string_view kStillRecorded = R"sql(
SELECT 1 FROM tamzel_workflow_snapshots s
WHERE s.instance_id = $1 AND s.history_version = $2 AND s.data_hash IS NOT DISTINCT FROM $3
AND s.incarnation = $6
AND NOT EXISTS (SELECT 1 FROM unnest($4::bytea[], $5::bytea[]) AS r(task_id, output)
WHERE NOT EXISTS (SELECT 1 FROM tamzel_workflow_tasks t
WHERE t.instance_id = $1 AND t.task_id = r.task_id AND t.status = 'completed' AND t.output = r.output)))sql";

// The outputs to write as the two arrays of the statements above: one entry
// per task, a later output for a task taking the place of an earlier one.
struct ResultArrays {
  std::vector<TaskId> task_ids;
  std::vector<Bytes> outputs;

  explicit ResultArrays(const std::vector<TaskResult>& results) {
    for (auto it = results.rbegin(); it != results.rend(); ++it) {
      if (std::find(task_ids.begin(), task_ids.end(), it->task_id) != task_ids.end()) continue;
      task_ids.push_back(it->task_id);
      outputs.push_back(*or_empty(it->output));
    }
  }
};

// The task completed last, when its output has not been written yet.
std::optional<TaskId> unwritten_output_task(const WorkflowSnapshot& s) {
  if (!s.last_output_pending) return std::nullopt;
  using S = WorkflowSnapshotState;
  if (const auto* p = s.state.get_if<S::InProgress>()) return p->last_completed_task_id;
  if (const auto* p = s.state.get_if<S::Paused>()) return p->last_completed_task_id;
  return std::nullopt;
}

// Every way of saving a snapshot is one "db.save_snapshot" operation.
log::Span save_span(const WorkflowSnapshot& snapshot) {
  return TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.save_snapshot", {"db.system", "postgresql"},
                 {"instance_id", snapshot.instance_id}, {"status", snapshot.state.name()});
}

// Whether it wrote (false when the stored instance had finished, for a save,
// or existed at all, for a creation, and nothing was written), and whether a
// request of the instance may wait.
Async<StoreResult<NotedSave>> save_in_place(std::shared_ptr<Pool> pool, WorkflowSnapshot& snapshot,
                                            SaveMode mode = SaveMode::UnlessFinished,
                                            persistence::RunFence* fence = nullptr) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving snapshot");
  auto conn = co_await pool->acquire();
  if (!conn) co_return Err(to_backend_error(conn.error()));
  TAMZEL_CO_TRY_ASSIGN(const NotedSave saved, co_await run_save_statement(**conn, snapshot, mode, fence));
  if (saved.written) snapshot.last_output_pending = false;
  co_return saved;
}

// The moved snapshot is written only if the stored one is still the
// instance the poll read, standing where the poll found it, checked and
// written under the row lock.
Async<StoreResult<bool>> save_if_still_at(std::shared_ptr<Pool> pool, WorkflowSnapshot& moved, ExecutionPosition seen,
                                          persistence::Incarnation seen_of) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving snapshot");
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                       co_await history::lock_snapshot_for_mutation(tx.connection(), moved.instance_id));
  const bool same = locked && locked->incarnation == seen_of;
  const auto* stored = same ? locked->snapshot.state.get_if<WorkflowSnapshotState::InProgress>() : nullptr;
  if (!stored || stored->position != seen) {
    TAMZEL_CO_TRY(co_await rollback(tx));
    co_return false;
  }
  TAMZEL_CO_TRY(co_await run_save_statement(tx.connection(), moved, SaveMode::UnlessFinished));
  TAMZEL_CO_TRY(co_await commit(tx));
  moved.last_output_pending = false;
  co_return true;
}

Async<StoreResult<bool>> save_reporting_written(std::shared_ptr<Pool> pool, WorkflowSnapshot& snapshot, SaveMode mode,
                                                persistence::RunFence* fence) {
  TAMZEL_CO_TRY_ASSIGN(const NotedSave saved, co_await save_in_place(std::move(pool), snapshot, mode, fence));
  co_return saved.written;
}

Async<StoreStatus> save_ignoring_outcome(std::shared_ptr<Pool> pool, WorkflowSnapshot& snapshot) {
  TAMZEL_CO_TRY(co_await save_in_place(std::move(pool), snapshot));
  co_return StoreStatus();
}

// The instance's snapshot, or none when it has no snapshots row. One
// statement: the row, the blob of its version and the outputs, as of one
// moment.
// With `fence`, the fence at the version read.
Async<StoreResult<std::optional<WorkflowSnapshot>>> load_if_present(std::shared_ptr<Pool> pool,
                                                                    std::shared_ptr<RecentState> recent,
                                                                    std::string instance_id,
                                                                    persistence::RunFence* fence = nullptr) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "loading snapshot");
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Current> current, co_await history::read_current(*pool, instance_id));
  if (!current) co_return std::optional<WorkflowSnapshot>();
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, history::snapshot_of(*current));
  recent->remember(instance_id, StoredState{current->version, current->incarnation, current->data_hash, snapshot});
  snapshot.trace_parent = std::move(current->trace_parent);
  if (fence != nullptr) {
    fence->version = current->version;
    fence->incarnation = current->incarnation;
  }
  co_return std::optional<WorkflowSnapshot>(std::move(snapshot));
}

Async<StoreResult<WorkflowSnapshot>> load(std::shared_ptr<Pool> pool, std::shared_ptr<RecentState> recent,
                                          std::string instance_id, persistence::RunFence* fence = nullptr) {
  TAMZEL_CO_TRY_ASSIGN(std::optional<WorkflowSnapshot> found,
                       co_await load_if_present(std::move(pool), std::move(recent), instance_id, fence));
  if (!found) co_return Err(BackendError::not_found(std::move(instance_id)));
  co_return std::move(*found);
}

Async<StoreStatus> remove(std::shared_ptr<Pool> pool, std::string instance_id) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "deleting snapshot");
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  TAMZEL_CO_TRY(co_await history::lock_row(tx.connection(), instance_id));
  for (std::string_view statement : kDeleteDependents) {
    TAMZEL_CO_TRY(co_await run_on(tx.connection(), statement, Params(instance_id)));
  }
  TAMZEL_CO_TRY_ASSIGN(QueryResult deleted, co_await run_on(tx.connection(), kDeleteRow, Params(instance_id)));
  TAMZEL_CO_TRY(co_await commit(tx));
  if (deleted.affected_rows() == 0) co_return Err(BackendError::not_found(std::string(instance_id)));
  co_return StoreStatus();
}

// Whether recording the outputs would change nothing: the instance is in
// progress and already holds exactly these outputs, the last of them for the
// task it completed last. A write that is made again (after another writer
// came in between) may find it done.
bool already_recorded(const WorkflowSnapshot& snapshot, const std::vector<TaskResult>& results) {
  const auto* running = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!running || running->last_completed_task_id != results.back().task_id) return false;
  return std::all_of(results.begin(), results.end(), [&](const TaskResult& result) {
    const TaskResult* stored = snapshot.get_task_result(result.task_id);
    return stored && *or_empty(stored->output) == *or_empty(result.output);
  });
}

// The outputs recorded in a state as stored, written as the next version
// unless the row has moved on from it since; the state written, or none.
// The version carries `mark` where a durable run writes it.
Async<StoreResult<std::optional<StoredState>>> write_results(Connection& conn, StoredState from,
                                                             const std::vector<TaskResult>& results,
                                                             const std::optional<persistence::SettleMark>& mark = {}) {
  WorkflowSnapshot& snapshot = from.snapshot;
  // Only an instance in progress takes the outputs into its results map;
  // the task rows are written whatever the state, and read back with it.
  for (const TaskResult& result : results) snapshot.mark_task_completed(result.task_id, result.output);
  if (!snapshot.state.is<WorkflowSnapshotState::InProgress>()) {
    history::TaskOutputs written;
    for (const TaskResult& result : results) written.emplace_back(result.task_id, result.output);
    snapshot.hydrate_task_outputs(std::move(written));
  }
  const ResultArrays arrays(results);
  StatementLoad load(snapshot.instance_id);
  for (const Bytes& output : arrays.outputs) load.carry("a task's output", output.size());
  TAMZEL_CO_TRY_ASSIGN(const EncodedBlob encoded, load.carry_blob_keeping_outputs(snapshot));
  const SnapshotColumns row = snapshot_columns(snapshot);
  TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, history::next_version(snapshot.instance_id, from.version));
  Params params(row.status, row.current_task_id, row.completed_task_count, version, Hash32(encoded.hash),
                snapshot.instance_id, encoded.blob, arrays.task_ids, arrays.outputs, from.version, from.data_hash,
                mark_bytes(mark), from.incarnation.value);
  TAMZEL_CO_TRY_ASSIGN(QueryResult written, co_await run_on(conn, kSaveTaskResults, std::move(params)));
  if (written.rows() == 0) co_return std::optional<StoredState>();
  co_return std::optional(StoredState{version, from.incarnation, Hash32(encoded.hash), std::move(snapshot)});
}

Async<StoreResult<std::optional<StoredState>>> write_results_on_pool(
    Pool& pool, StoredState from, const std::vector<TaskResult>& results,
    const std::optional<persistence::SettleMark>& mark = {}) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return Err(to_backend_error(conn.error()));
  co_return co_await write_results(**conn, std::move(from), results, mark);
}

// Under the row lock, which waits for any other writer of the instance.
Async<StoreStatus> save_results_locked(Pool& pool, RecentState& recent, std::string_view instance_id,
                                       const std::vector<TaskResult>& results) {
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(pool));
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                       co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id));
  if (!locked) co_return Err(BackendError::not_found(std::string(instance_id)));
  StoredState stored{locked->version, locked->incarnation, locked->data_hash, std::move(locked->snapshot)};
  if (already_recorded(stored.snapshot, results)) co_return co_await rollback(tx);
  TAMZEL_CO_TRY_ASSIGN(std::optional<StoredState> written,
                       co_await write_results(tx.connection(), std::move(stored), results));
  TAMZEL_CO_TRY(co_await commit(tx));
  if (written) recent.remember(instance_id, std::move(*written));
  co_return StoreStatus();
}

// A durable run's outputs, recorded only over the version the run last read
// or wrote of the instance it read: from the state this backend remembers
// there, else from the state read now, which must still stand there. The
// write itself checks the incarnation, version and blob again; another
// writer's version in between stands.
Async<StoreResult<bool>> save_results_fenced(std::shared_ptr<Pool> pool, std::shared_ptr<RecentState> recent,
                                             std::string instance_id, std::vector<TaskResult> results,
                                             persistence::RunFence& fence) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving task result");
  if (results.empty()) co_return true;
  if (!fence.version || !fence.incarnation) co_return false;
  auto fenced_at = [&](const StoredState& state) {
    return state.version == *fence.version && state.incarnation == *fence.incarnation;
  };
  std::optional<StoredState> from = recent->recall(instance_id);
  if (!from || !fenced_at(*from)) {
    TAMZEL_CO_TRY_ASSIGN(std::optional<history::Current> current,
                         co_await history::read_current(*pool, instance_id));
    if (!current || !current->data) co_return Err(BackendError::not_found(std::string(instance_id)));
    TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, history::snapshot_of(*current));
    from = StoredState{current->version, current->incarnation, current->data_hash, std::move(snapshot)};
    if (!fenced_at(*from)) co_return false;
  }
  TAMZEL_CO_TRY_ASSIGN(std::optional<StoredState> written,
                       co_await write_results_on_pool(*pool, std::move(*from), results, fence.mark));
  if (!written) co_return false;
  fence.version = written->version;
  recent->remember(instance_id, std::move(*written));
  co_return true;
}

// Whether the instance's current version is the one a durable run's write
// carrying `mark` made (a mark no other write carries, and gone with the
// instance it was written on), and of which incarnation.
constexpr std::string_view kCurrentRunWrite = R"sql(
SELECT s.history_version, s.incarnation FROM tamzel_workflow_snapshots s
JOIN tamzel_workflow_snapshot_history h ON h.instance_id = s.instance_id AND h.version = s.history_version
WHERE s.instance_id = $1 AND h.settle_mark = $2)sql";

Async<StoreResult<bool>> holds_current_run_write(std::shared_ptr<Pool> pool, std::string instance_id,
                                                 persistence::RunFence& fence) {
  if (!fence.mark) co_return false;
  TAMZEL_CO_TRY_ASSIGN(QueryResult held, co_await run_on_pool(*pool, kCurrentRunWrite,
                                                              Params(instance_id, *mark_bytes(fence.mark))));
  if (held.rows() == 0) co_return false;
  TAMZEL_CO_TRY_ASSIGN(const std::int64_t incarnation, column<std::int64_t>(held, 0, 1));
  // A run that read or created the instance knows which one it wrote on.
  if (fence.incarnation && fence.incarnation->value != incarnation) co_return false;
  TAMZEL_CO_TRY_ASSIGN(fence.version, column<std::int32_t>(held, 0, 0));
  fence.incarnation = persistence::Incarnation(incarnation);
  co_return true;
}

// A write made from a known state goes ahead only if no other writer moved
// the instance since: one round trip and no transaction held open. The
// state is the one this backend read or wrote last when it has it (a fork's
// branches record their results one after another), else it is read first.
// When another writer did come in between, the save is made again under the
// row lock.
Async<StoreStatus> save_results(std::shared_ptr<Pool> pool, std::shared_ptr<RecentState> recent,
                                std::string instance_id, std::vector<TaskResult> results) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving task result");
  if (results.empty()) co_return StoreStatus();
  if (std::optional<StoredState> known = recent->recall(instance_id)) {
    if (already_recorded(known->snapshot, results)) {
      const ResultArrays arrays(results);
      TAMZEL_CO_TRY_ASSIGN(QueryResult still,
                           co_await run_on_pool(*pool, kStillRecorded,
                                                Params(instance_id, known->version, known->data_hash,
                                                       arrays.task_ids, arrays.outputs, known->incarnation.value)));
      if (still.rows() > 0) co_return StoreStatus();
    } else {
      TAMZEL_CO_TRY_ASSIGN(std::optional<StoredState> written,
                           co_await write_results_on_pool(*pool, std::move(*known), results));
      if (written) {
        recent->remember(instance_id, std::move(*written));
        co_return StoreStatus();
      }
    }
  }
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Current> current, co_await history::read_current(*pool, instance_id));
  if (!current || !current->data) co_return Err(BackendError::not_found(std::string(instance_id)));
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, history::snapshot_of(*current));
  StoredState fresh{current->version, current->incarnation, current->data_hash, std::move(snapshot)};
  if (already_recorded(fresh.snapshot, results)) {
    recent->remember(instance_id, std::move(fresh));
    co_return StoreStatus();
  }
  TAMZEL_CO_TRY_ASSIGN(std::optional<StoredState> written,
                       co_await write_results_on_pool(*pool, std::move(fresh), results));
  if (written) {
    recent->remember(instance_id, std::move(*written));
    co_return StoreStatus();
  }
  co_return co_await save_results_locked(*pool, *recent, instance_id, results);
}

// save_results, as save_task_results answers it: written.
Async<StoreResult<bool>> saved_whatever_stood(std::shared_ptr<Pool> pool, std::shared_ptr<RecentState> recent,
                                              std::string instance_id, std::vector<TaskResult> results) {
  TAMZEL_CO_TRY(co_await save_results(std::move(pool), std::move(recent), std::move(instance_id), std::move(results)));
  co_return true;
}

}  // namespace

namespace {

// The payload copies' column holds 32 bits, more than any definition needs.
constexpr std::size_t kMostPayloadCopies = std::numeric_limits<std::int32_t>::max();

// The parameters $1 to $22 of the save statements; the pending output
// ($18, $19) is `output_from`'s. `load` counts what they carry (the blob,
// the pending output, a failure's text) and refuses them before the blob is
// built when that is more than one statement takes. With `unheld`, the
// save leaves the instance to the workers with nobody holding it, and
// announces it so (build_unheld_announcement).
StoreResult<Params> save_params(StatementLoad& load, const WorkflowSnapshot& snapshot,
                                const WorkflowSnapshot& output_from, bool unheld = false) {
  const std::optional<TaskId> output_task = unwritten_output_task(output_from);
  const TaskResult* pending = output_task ? output_from.get_task_result(*output_task) : nullptr;
  const auto* failed = snapshot.state.get_if<WorkflowSnapshotState::Failed>();
  if (pending) load.carry("the output of the task completed last", or_empty(pending->output)->size());
  if (failed) load.carry("the error", failed->error.size());
  TAMZEL_TRY_ASSIGN(const EncodedBlob encoded, load.carry_blob_keeping_outputs(snapshot));

  const SnapshotColumns row = snapshot_columns(snapshot);
  std::optional<Bytes> output;
  if (pending) output = *or_empty(pending->output);
  const wakeup::Announcement announced =
      unheld ? wakeup::build_unheld_announcement(snapshot) : wakeup::build_announcement(snapshot);
  const std::optional<std::string> error = failed ? std::optional(failed->error) : std::nullopt;

  Params params;
  params.add(snapshot.instance_id)
      .add(row.status)
      .add(snapshot.definition_hash)
      .add(row.current_task_id)
      .add(row.completed_task_count)
      .add(error)
      .add(row.terminal)
      .add(row.position_kind)
      .add(row.delay_wake_at)
      .add(snapshot.trace_parent)
      .add(static_cast<std::int16_t>(snapshot.task_priority.value_or(kDefaultPriority)))
      .add(snapshot.task_tags)
      .add(Hash32(encoded.hash))
      .add(encoded.blob)
      .add(terminal_task_status(snapshot.state))
      .add(announced.channel)
      .add(announced.payload)
      .add(output_task)
      .add(output)
      .add(row.retry_at)
      .add(row.failed_worker)
      .add(static_cast<std::int32_t>(std::min<std::size_t>(snapshot.payload_copies, kMostPayloadCopies)));
  return params;
}

StoreResult<Params> save_params(const WorkflowSnapshot& snapshot) {
  StatementLoad load(snapshot.instance_id);
  return save_params(load, snapshot, snapshot);
}

}  // namespace

Async<StoreResult<NotedSave>> run_save_statement(Connection& conn, WorkflowSnapshot& snapshot, SaveMode mode,
                                                 persistence::RunFence* fence) {
  const bool fenced_save = fence != nullptr && mode == SaveMode::UnlessFinished;
  // A run that knows no version of the instance cannot have seen it.
  if (fenced_save && (!fence->version || !fence->incarnation)) {
    co_return NotedSave{.written = false, .requests_may_wait = true};
  }
  const std::string& sql = mode == SaveMode::OnlyIfAbsent ? statement_text<kCreateStatement>()
                           : fenced_save                 ? statement_text<kRunSaveStatement>()
                                                         : statement_text<kSaveStatement>();
  TAMZEL_CO_TRY_ASSIGN(Params params, save_params(snapshot));
  if (fenced_save) {
    params.add(static_cast<std::int32_t>(*fence->version)).add(mark_bytes(fence->mark)).add(fence->incarnation->value);
  }
  if (mode == SaveMode::OnlyIfAbsent) params.add(mark_bytes(fence ? fence->mark : std::nullopt));
  TAMZEL_CO_TRY_ASSIGN(QueryResult saved, co_await run_on(conn, sql, std::move(params)));
  if (saved.rows() == 0) co_return NotedSave{.written = false, .requests_may_wait = true};
  if (fence != nullptr) {
    TAMZEL_CO_TRY_ASSIGN(fence->version, column<std::int32_t>(saved, 0, 0));
    if (mode == SaveMode::OnlyIfAbsent) {
      TAMZEL_CO_TRY_ASSIGN(const std::int64_t created, column<std::int64_t>(saved, 0, 3));
      fence->incarnation = persistence::Incarnation(created);
    }
  }
  TAMZEL_CO_TRY_ASSIGN(const bool requested, column<bool>(saved, 0, 2));
  co_return NotedSave{.written = true, .requests_may_wait = requested};
}

namespace {

constexpr std::string_view kWriteOutput = R"sql(
INSERT INTO tamzel_workflow_tasks (instance_id, task_id, status, completed_at, output)
VALUES ($1, $2, 'completed', now(), $3)
ON CONFLICT (instance_id, task_id) DO UPDATE SET
status = 'completed', completed_at = now(), error = NULL, output = EXCLUDED.output)sql";

}  // namespace

Async<StoreStatus> write_outputs(Connection& tx, const std::string& instance_id, const std::vector<TaskResult>& outputs) {
  for (const TaskResult& output : outputs) {
    TAMZEL_CO_TRY(StatementLoad(instance_id).carry("a task's output", or_empty(output.output)->size()).check());
    TAMZEL_CO_TRY(co_await run_on(tx, kWriteOutput, Params(instance_id, output.task_id, *or_empty(output.output))));
  }
  co_return StoreStatus();
}

std::optional<Bytes> mark_bytes(const std::optional<persistence::SettleMark>& mark) {
  if (!mark) return std::nullopt;
  return Bytes(mark->bytes.begin(), mark->bytes.end());
}

StoreResult<ClaimedStatement> build_claimed_save(const WorkflowSnapshot& snapshot, const ClaimedWrite& write) {
  const WorkflowSnapshot* from = write.finished_from;
  StatementLoad load(snapshot.instance_id);
  // A save that lets go of the claim hands the instance back to the
  // workers, also where it stands at the task it recorded (a request waits).
  TAMZEL_TRY_ASSIGN(Params params, save_params(load, snapshot, from ? *from : snapshot, write.release));
  params.add(write.version).add(write.worker_id).add(write.task_id).add(write.release);
  const std::int64_t incarnation = write.incarnation.value;
  if (from) {
    TAMZEL_TRY_ASSIGN(const EncodedBlob encoded, load.carry_blob_keeping_outputs(*from));
    params.add(snapshot_columns(*from).current_task_id).add(encoded.blob).add(Hash32(encoded.hash));
    params.add(false);
  } else {
    // A worker's save neither claims anew nor ends a signal wait.
    params.add(std::optional<std::string>()).add(std::optional<PgInterval>()).add(std::optional<std::string>());
    params.add(false);
  }
  params.add(mark_bytes(write.mark)).add(incarnation);
  const std::string& sql =
      from ? statement_text<kClaimedFinishingStatement>() : statement_text<kClaimedSaveStatement>();
  return ClaimedStatement{sql, std::move(params)};
}

Async<StoreResult<ClaimedSave>> run_claimed_save(Connection& conn, ClaimedStatement statement) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult saved, co_await run_on(conn, statement.sql, std::move(statement.params)));
  if (saved.rows() == 0) co_return ClaimedSave{};
  TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, column<std::int32_t>(saved, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(const bool requested, column<bool>(saved, 0, 2));
  co_return ClaimedSave{.version = version, .requests_may_wait = requested};
}

Async<StoreResult<ClaimedSave>> run_claimed_save_statement(Connection& conn, const WorkflowSnapshot& snapshot,
                                                           const ClaimedWrite& write) {
  TAMZEL_CO_TRY_ASSIGN(ClaimedStatement statement, build_claimed_save(snapshot, write));
  co_return co_await run_claimed_save(conn, std::move(statement));
}

namespace {

// Over the version the poll read: one statement. A writer holding the row
// keeps it waiting until that writer commits; it then finds the version
// moved on and writes nothing.
Async<StoreResult<ParkedMoved>> save_over_version(std::shared_ptr<Pool> pool, WorkflowSnapshot& moved,
                                                  ParkedMove move, persistence::Incarnation seen_of) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving snapshot");
  TAMZEL_CO_TRY_ASSIGN(Params params, save_params(moved));
  params.add(move.seen_version).add(std::optional<std::string>()).add(std::optional<TaskId>()).add(false);
  params.add(move.claim_for).add(move.lease).add(move.unless_buffered).add(move.as_a_poll_finds_it);
  params.add(mark_bytes(std::nullopt)).add(seen_of.value);
  auto conn = co_await pool->acquire();
  if (!conn) co_return Err(to_backend_error(conn.error()));
  TAMZEL_CO_TRY_ASSIGN(QueryResult saved,
                       co_await run_on(**conn, statement_text<kClaimedSaveStatement>(), std::move(params)));
  if (saved.rows() == 0) co_return ParkedMoved();
  moved.last_output_pending = false;
  ParkedMoved out;
  out.written = true;
  TAMZEL_CO_TRY_ASSIGN(out.version, column<std::int32_t>(saved, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(out.requests_may_wait, column<bool>(saved, 0, 2));
  TAMZEL_CO_TRY_ASSIGN(std::optional<std::int64_t> claimed, column<std::optional<std::int64_t>>(saved, 0, 3));
  if (claimed && move.claim_for) {
    TAMZEL_CO_TRY_ASSIGN(std::optional<std::int64_t> expires, column<std::optional<std::int64_t>>(saved, 0, 4));
    const auto* state = moved.state.get_if<WorkflowSnapshotState::InProgress>();
    const std::optional<TaskId> at = state ? current_task(state->position) : std::nullopt;
    if (at) {
      out.claim = lease_taken(moved.instance_id, *at, *move.claim_for, *claimed, expires);
      TAMZEL_CO_TRY_ASSIGN(out.claim->taken_over_from, column<std::optional<std::string>>(saved, 0, 5));
    }
  }
  co_return out;
}

Async<StoreResult<ParkedMoved>> save_if_still_at_noting(std::shared_ptr<Pool> pool, WorkflowSnapshot& moved,
                                                        ExecutionPosition seen, persistence::Incarnation seen_of) {
  ParkedMoved out;
  TAMZEL_CO_TRY_ASSIGN(out.written, co_await save_if_still_at(std::move(pool), moved, std::move(seen), seen_of));
  co_return out;
}

}  // namespace

Async<StoreResult<ParkedMoved>> save_snapshot_unless_moved(PostgresBackend& backend, WorkflowSnapshot& moved,
                                                           const ExecutionPosition& seen,
                                                           persistence::Incarnation seen_of,
                                                           std::optional<ParkedMove> fenced) {
  if (fenced) {
    return in_op_span<kSnapshotTarget>(save_span(moved),
                                       [pool = backend.pool(), &moved, move = std::move(*fenced), seen_of] {
                                         return save_over_version(pool, moved, move, seen_of);
                                       });
  }
  return in_op_span<kSnapshotTarget>(save_span(moved), [pool = backend.pool(), &moved, seen, seen_of] {
    return save_if_still_at_noting(pool, moved, seen, seen_of);
  });
}

void fail_unmovable(WorkflowSnapshot& snapshot, const BackendError& refusal) {
  std::string error = refusal.display();
  TZ_EVENT(log::Level::Warn, kSnapshotTarget.view(), "instance failed: the state it moves to is too large to store",
           {"instance_id", snapshot.instance_id}, {"error", error});
  snapshot.mark_failed(std::move(error));
}

Async<StoreResult<ParkedMoved>> save_move_or_fail(PostgresBackend& backend, WorkflowSnapshot& moved,
                                                  const ExecutionPosition& seen, persistence::Incarnation seen_of,
                                                  std::optional<ParkedMove> fenced) {
  StoreResult<ParkedMoved> saved = co_await save_snapshot_unless_moved(backend, moved, seen, seen_of, fenced);
  if (saved || !saved.error().too_large) co_return saved;
  fail_unmovable(moved, saved.error());
  if (fenced) fenced->claim_for.reset();
  co_return co_await save_snapshot_unless_moved(backend, moved, seen, seen_of, std::move(fenced));
}

// A save replaces the stored state: what this backend remembers of the
// instance is of no more use.
Async<StoreStatus> PostgresBackend::save_snapshot(WorkflowSnapshot& snapshot) {
  recent_->forget(snapshot.instance_id);
  return in_op_span<kSnapshotTarget>(save_span(snapshot),
                                     [pool = pool_, &snapshot] { return save_ignoring_outcome(pool, snapshot); });
}

// A caller's const snapshot is copied once, into the operation, whose
// attempts all save that copy: one the server refused wrote nothing and left
// it as it was.
Async<StoreStatus> PostgresBackend::save_snapshot(const WorkflowSnapshot& snapshot) {
  recent_->forget(snapshot.instance_id);
  return in_op_span<kSnapshotTarget>(save_span(snapshot),
                                     [pool = pool_, copy = snapshot]() mutable { return save_ignoring_outcome(pool, copy); });
}

Async<StoreResult<bool>> PostgresBackend::save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                                        persistence::RunFence* fence) {
  recent_->forget(snapshot.instance_id);
  return in_op_span<kSnapshotTarget>(save_span(snapshot),
                                     [pool = pool_, copy = snapshot, fence]() mutable {
                                       return save_reporting_written(pool, copy, SaveMode::UnlessFinished, fence);
                                     });
}

Async<StoreResult<NotedSave>> PostgresBackend::save_snapshot_unless_finished_noting_requests(
    const WorkflowSnapshot& snapshot, persistence::RunFence* fence) {
  recent_->forget(snapshot.instance_id);
  return in_op_span<kSnapshotTarget>(save_span(snapshot),
                                     [pool = pool_, copy = snapshot, fence]() mutable {
                                       return save_in_place(pool, copy, SaveMode::UnlessFinished, fence);
                                     });
}

Async<StoreResult<bool>> PostgresBackend::insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                                                    persistence::RunFence* fence) {
  recent_->forget(snapshot.instance_id);
  return in_op_span<kSnapshotTarget>(save_span(snapshot),
                                     [pool = pool_, copy = snapshot, fence]() mutable {
                                       return save_reporting_written(pool, copy, SaveMode::OnlyIfAbsent, fence);
                                     });
}

namespace {

log::Span load_span(std::string_view instance_id) {
  return TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.load_snapshot", {"instance_id", instance_id},
                 {"db.system", "postgresql"});
}

}  // namespace

Async<StoreResult<WorkflowSnapshot>> PostgresBackend::load_snapshot(std::string_view instance_id) {
  return in_op_span<kSnapshotTarget>(load_span(instance_id), [pool = pool_, recent = recent_, id = std::string(instance_id)] {
    return load(pool, recent, id);
  });
}

Async<StoreResult<WorkflowSnapshot>> PostgresBackend::load_snapshot_fenced(std::string_view instance_id,
                                                                           persistence::RunFence& fence) {
  return in_op_span<kSnapshotTarget>(load_span(instance_id),
                                     [pool = pool_, recent = recent_, id = std::string(instance_id), &fence] {
                                       return load(pool, recent, id, &fence);
                                     });
}

Async<StoreResult<bool>> PostgresBackend::holds_run_write(std::string_view instance_id, const WorkflowSnapshot*,
                                                          persistence::RunFence& fence) {
  return in_op_span<kSnapshotTarget>(TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.holds_run_write",
                                             {"instance_id", instance_id}, {"db.system", "postgresql"}),
                                     [pool = pool_, id = std::string(instance_id), &fence] {
                                       return holds_current_run_write(pool, id, fence);
                                     });
}

Async<StoreResult<std::optional<WorkflowSnapshot>>> PostgresBackend::find_snapshot(std::string_view instance_id) {
  return in_op_span<kSnapshotTarget>(load_span(instance_id), [pool = pool_, recent = recent_, id = std::string(instance_id)] {
    return load_if_present(pool, recent, id);
  });
}

Async<StoreStatus> PostgresBackend::delete_snapshot(std::string_view instance_id) {
  return in_op_span<kSnapshotTarget>(TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.delete_snapshot",
                                             {"instance_id", instance_id}, {"db.system", "postgresql"}),
                                     [pool = pool_, id = std::string(instance_id)] { return remove(pool, id); });
}

StoreStatus PostgresBackend::check_snapshot_size(const WorkflowSnapshot& snapshot) const {
  return StatementLoad(snapshot.instance_id).measure_blob(snapshot).check();
}

StoreStatus PostgresBackend::check_result_size(const WorkflowSnapshot& snapshot, TaskId task_id, std::string_view what,
                                               const SharedBytes& result, const ValueCopies& copies) const {
  return check_result(snapshot, task_id, what, result, copies);
}

Async<StoreStatus> PostgresBackend::save_task_result(std::string_view instance_id, TaskId task_id, SharedBytes output) {
  return in_op_span<kSnapshotTarget>(
      TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.save_task_result", {"instance_id", instance_id},
              {"task_id", log::Debug{task_id.debug_text()}}, {"db.system", "postgresql"}),
      [pool = pool_, recent = recent_, id = std::string(instance_id),
       results = std::vector<TaskResult>{TaskResult{task_id, std::move(output)}}] {
        return save_results(pool, recent, id, results);
      });
}

Async<StoreResult<bool>> PostgresBackend::save_task_results(std::string_view instance_id,
                                                            const std::vector<TaskResult>& results,
                                                            persistence::RunFence* fence) {
  log::Span span = TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.save_task_results",
                           {"instance_id", instance_id}, {"task_count", results.size()}, {"db.system", "postgresql"});
  if (fence != nullptr) {
    return in_op_span<kSnapshotTarget>(std::move(span), [pool = pool_, recent = recent_, id = std::string(instance_id),
                                                         results, fence] {
      return save_results_fenced(pool, recent, id, results, *fence);
    });
  }
  return in_op_span<kSnapshotTarget>(std::move(span), [pool = pool_, recent = recent_, id = std::string(instance_id),
                                                       results] {
    return saved_whatever_stood(pool, recent, id, results);
  });
}

}  // namespace tamzel::postgres
