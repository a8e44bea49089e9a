#pragma once
// The single-statement snapshot save, for the operations that need it
// beyond PostgresBackend::save_snapshot.
#include "core/base/async.hpp"
#include "postgres/backend.hpp"
#include "postgres/client/connection.hpp"
#include "postgres/client/pg_types.hpp"

namespace tamzel::postgres {

enum class SaveMode {
  UnlessFinished,  // insert, or replace a stored row that is not finished
  OnlyIfAbsent,    // insert only: a stored row of the id, whatever its state, stays
};

// One snapshot version on the given connection: the instance's row, its
// history row, its task rows, the output of the task completed last when it
// is still pending, and the task-ready notification; or, where `mode` keeps
// the stored row, nothing at all. Says whether it wrote and, when it did,
// whether a lifecycle request of the instance was stored as the statement
// ran. Leaves the pending-output flag to the caller, who knows when the write
// is committed. With `fence` (a durable run's write), a save updates only a
// row still at the fence's version, inserting none, and its version carries
// the fence's mark; the fence moves to the version written, as it does to
// the one a creation writes, which carries the mark too.
Async<StoreResult<persistence::NotedSave>> run_save_statement(Connection& conn, WorkflowSnapshot& snapshot,
                                                              SaveMode mode = SaveMode::UnlessFinished,
                                                              persistence::RunFence* fence = nullptr);

// Task outputs written to their task rows on the given connection (inside
// the transaction of the save that records them, and before its statement,
// whose own task-row parts then find them): results the blob never carries,
// also for a save that finishes the instance and so writes no pending
// output. Each is refused, before anything of it is sent, when it is more
// than one statement takes.
Async<StoreStatus> write_outputs(Connection& tx, const std::string& instance_id, const std::vector<TaskResult>& outputs);

// A worker's save under its claim: only over the stored version it last
// saw of the instance it claimed, only while it holds (worker_id, task_id),
// and, with `release`, ending the claim in the same statement.
struct ClaimedWrite {
  std::int32_t version = 0;
  persistence::Incarnation incarnation;
  std::string worker_id;
  TaskId task_id;
  bool release = false;
  // The settle mark the written version carries.
  std::optional<persistence::SettleMark> mark;
  // For a save that finishes the instance: the instance in progress with
  // its last task's result recorded, written in the same statement as the
  // version before the one saved (a finished run's results are read from
  // its last version in progress), that result's output with it.
  const WorkflowSnapshot* finished_from = nullptr;
};
struct ClaimedSave {
  std::optional<std::int32_t> version;  // the version written; none when nothing was
  bool requests_may_wait = true;
};
// A settle mark as the statements take it; NULL for none.
std::optional<Bytes> mark_bytes(const std::optional<persistence::SettleMark>& mark);

// One statement on its own, like run_save_statement, but fenced as above;
// a save that finds the row moved on, finished or gone, or the claim lost,
// writes and releases nothing.
Async<StoreResult<ClaimedSave>> run_claimed_save_statement(Connection& conn, const WorkflowSnapshot& snapshot,
                                                           const ClaimedWrite& write);
// The same in two steps: the statement built (or refused as too large to
// send, before anything of it is), then run.
struct ClaimedStatement {
  std::string_view sql;
  Params params;
};
StoreResult<ClaimedStatement> build_claimed_save(const WorkflowSnapshot& snapshot, const ClaimedWrite& write);
Async<StoreResult<ClaimedSave>> run_claimed_save(Connection& conn, ClaimedStatement statement);

// How a worker's poll saves a parked instance it moved on: only over the
// stored version the poll read it at, `seen_version`. A timed-out signal
// wait (`unless_buffered`, its signal) is ended so only while no event is
// buffered under that name. With `claim_for`, the task moved to is claimed
// for that worker in the same statement, with lease `lease` (none: one
// that never ends), when nobody holds the instance. With
// `as_a_poll_finds_it`, the move is written only as a poll would have found
// the instance (due by the database's clock, nobody holding it, no
// lifecycle request waiting): a move made from a state read ahead of time.
struct ParkedMove {
  std::int32_t seen_version = 0;
  std::optional<std::string> unless_buffered;
  std::optional<std::string> claim_for;
  std::optional<PgInterval> lease;
  bool as_a_poll_finds_it = false;
};
struct ParkedMoved {
  bool written = false;
  std::int32_t version = 0;  // the version written
  bool requests_may_wait = true;
  std::optional<persistence::TaskClaim> claim;  // the claim taken, when one was
};

// The save of an instance that a poll moved on from `seen` (a due delay, a
// timed-out signal wait) of the instance `seen_of`: under the instance's
// row lock, and only while the stored instance is still that one, in
// progress at `seen`. Between the poll's read
// and this write another writer may have moved the instance (a pause
// applied, another poller's move already run by a worker); writing the
// poll's copy over that would undo it. With `fenced`, the check is the
// stored version the poll read, in the saving statement itself. Logged as
// "db.save_snapshot".
Async<StoreResult<ParkedMoved>> save_snapshot_unless_moved(PostgresBackend& backend, WorkflowSnapshot& moved,
                                                           const ExecutionPosition& seen,
                                                           persistence::Incarnation seen_of,
                                                           std::optional<ParkedMove> fenced = std::nullopt);

// An instance that a move the store makes by itself (past a due delay, to
// the end of a signal wait) cannot carry on, its moved state refused as too
// large to keep: failed with the refusal, which names the value and the
// sizes, and the failure logged. The failed state holds no results, so it
// can always be stored; left where it was, the instance would be offered
// and refused at every poll, for good.
void fail_unmovable(WorkflowSnapshot& snapshot, const BackendError& refusal);

// save_snapshot_unless_moved; or, when the moved state is refused as too
// large to keep, the instance failed with the refusal (fail_unmovable) and
// saved under the same fence, without any claim. `moved` is then failed,
// and the answer says whether that was written.
Async<StoreResult<ParkedMoved>> save_move_or_fail(PostgresBackend& backend, WorkflowSnapshot& moved,
                                                  const ExecutionPosition& seen, persistence::Incarnation seen_of,
                                                  std::optional<ParkedMove> fenced = std::nullopt);

}  // namespace tamzel::postgres
