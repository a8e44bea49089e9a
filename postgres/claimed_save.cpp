// A worker's fenced writes: the save that settles a claimed task, and the
// end of a signal wait from an event buffered before the instance parked
// there. Each is one transaction under the instance's row lock, so no
// other writer can move the instance between the check and the write.
#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/sql.hpp"
#include "postgres/wait_take.hpp"

namespace tamzel::postgres {

namespace {

using persistence::ClaimFence;

Async<StoreResult<bool>> give_up(Transaction& tx) {
  TAMZEL_CO_TRY(co_await rollback(tx));
  co_return false;
}

// What a fenced save answers; the fence moves to the version written.
persistence::SettledSave settled(const ClaimedSave& saved, ClaimFence& fence) {
  fence.stored_version = saved.version;
  return persistence::SettledSave{saved.version.has_value(), saved.requests_may_wait};
}

// The fenced save (see run_claimed_save_statement; an expired lease that
// nobody took over still counts as held). A fence that knows the stored
// version it stands on needs no lock: the save is one statement, or, with
// outputs to write first, one short transaction. Otherwise the row is locked
// and its state compared with the fence, which yields the version.
//
// A save that parks the instance at a signal wait takes the oldest event
// buffered for it (one sent while the task ran) in the same transaction,
// read once the row is locked: the instance never rests at a wait with a
// payload waiting for it, whatever becomes of the worker after this
// commits. Only a lifecycle request that waits is left to come first.
Async<StoreResult<persistence::SettledSave>> save_claimed(std::shared_ptr<Pool> pool, WorkflowSnapshot snapshot,
                                                          ClaimFence& fence, std::vector<TaskResult> outputs,
                                                          persistence::ClaimAfterSave after) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving snapshot under a claim");
  ClaimedWrite write{0, fence.incarnation, fence.worker_id, fence.task_id,
                     after == persistence::ClaimAfterSave::Release, fence.mark};
  const ExecutionPosition::AtSignal* parks_at = snapshot.signal_wait();
  if (fence.stored_version && outputs.empty() && !parks_at) {
    write.version = static_cast<std::int32_t>(*fence.stored_version);
    auto conn = co_await pool->acquire();
    if (!conn) co_return Err(to_backend_error(conn.error()));
    TAMZEL_CO_TRY_ASSIGN(const ClaimedSave saved, co_await run_claimed_save_statement(**conn, snapshot, write));
    co_return settled(saved, fence);
  }
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  if (fence.stored_version) {
    write.version = static_cast<std::int32_t>(*fence.stored_version);
    // The outputs' task rows are written before the statement that updates
    // the snapshots row, so the row is locked first: a transaction that
    // holds it (a pause or cancel being applied) and then writes the task
    // rows must not meet this one holding a task row and waiting for it.
    TAMZEL_CO_TRY(co_await history::lock_row(tx.connection(), snapshot.instance_id));
  } else {
    TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                         co_await history::lock_snapshot_for_mutation(tx.connection(), snapshot.instance_id));
    if (!locked || !fence.matches(locked->snapshot, locked->incarnation)) {
      TAMZEL_CO_TRY(co_await rollback(tx));
      co_return persistence::SettledSave{false, true};
    }
    write.version = locked->version;
  }
  WaitTaken taken = WaitTaken::Nothing;
  std::optional<WorkflowSnapshot> parked;
  if (parks_at) {
    const ExecutionPosition::AtSignal wait = *parks_at;
    parked = snapshot;
    TAMZEL_CO_TRY_ASSIGN(taken, co_await take_oldest_at_wait(tx.connection(), snapshot, wait,
                                                                  snapshot.payload_copies, outputs, true));
  }
  // The outputs go first: the save's own task-row parts then find them.
  TAMZEL_CO_TRY(co_await write_outputs(tx.connection(), snapshot.instance_id, outputs));
  // A wait whose event ended the run (or failed it): the version parked at
  // the wait, with the task's result, is written too, before the one that
  // ends the run, as the last in progress, which a finished run's results
  // are read from.
  if (taken != WaitTaken::Nothing && !snapshot.state.is<WorkflowSnapshotState::InProgress>()) {
    write.finished_from = &*parked;
  }
  TAMZEL_CO_TRY_ASSIGN(const ClaimedSave saved, co_await run_claimed_save_statement(tx.connection(), snapshot, write));
  if (saved.version) {
    TAMZEL_CO_TRY(co_await commit(tx));
  } else {
    TAMZEL_CO_TRY(co_await rollback(tx));
  }
  persistence::SettledSave answer = settled(saved, fence);
  if (saved.version && taken != WaitTaken::Nothing) {
    answer.took_event = taken == WaitTaken::Ended;
    answer.written_instead = std::make_shared<WorkflowSnapshot>(std::move(snapshot));
  }
  co_return answer;
}

// Both versions of a finishing settle and the release in one statement,
// fenced by the version the fence knows. The statement writes nothing while
// a lifecycle request waits: the last version in progress is then saved on
// its own under the same fence (with the settle's mark), releasing the
// claim, and the request is the caller's to apply. Where the fence itself
// failed, that save finds it failed too, and nothing is written.
Async<StoreResult<persistence::SettledSave>> save_finishing(std::shared_ptr<Pool> pool, ClaimedStatement statement,
                                                            WorkflowSnapshot last_in_progress, ClaimFence& fence) {
  TZ_EVENT(log::Level::Debug, kSnapshotTarget.view(), "saving the finishing snapshot under a claim");
  const std::optional<std::int64_t> seen = fence.stored_version;
  ClaimedSave saved;
  {
    auto conn = co_await pool->acquire();
    if (!conn) co_return Err(to_backend_error(conn.error()));
    TAMZEL_CO_TRY_ASSIGN(saved, co_await run_claimed_save(**conn, std::move(statement)));
  }
  if (saved.version) co_return settled(saved, fence);
  fence.stored_version = seen;
  TAMZEL_CO_TRY_ASSIGN(persistence::SettledSave held,
                       co_await save_claimed(std::move(pool), std::move(last_in_progress), fence, {},
                                             persistence::ClaimAfterSave::Release));
  held.held_for_request = held.written;
  co_return held;
}

// save_claimed; where a save that fails the instance is refused for the
// instance's own fault, the store can keep nothing more of it (the worker
// leaves its claim to run out): it is set aside, so that no look of this
// backend meets it again before its pause has run out.
Async<StoreResult<persistence::SettledSave>> save_claimed_or_set_aside(std::shared_ptr<Pool> pool,
                                                                       std::shared_ptr<SetAside> set_aside,
                                                                       WorkflowSnapshot snapshot, ClaimFence& fence,
                                                                       std::vector<TaskResult> outputs,
                                                                       persistence::ClaimAfterSave after) {
  const bool failing = snapshot.state.is<WorkflowSnapshotState::Failed>();
  const std::string instance_id = snapshot.instance_id;
  auto saved = co_await save_claimed(std::move(pool), std::move(snapshot), fence, std::move(outputs), after);
  if (!saved && failing) set_aside->failed(instance_id, saved.error(), UtcInstant::now());
  co_return saved;
}

Async<StoreResult<bool>> save_claimed_keeping(std::shared_ptr<Pool> pool, WorkflowSnapshot snapshot, ClaimFence fence,
                                              std::vector<TaskResult> outputs) {
  TAMZEL_CO_TRY_ASSIGN(const persistence::SettledSave saved,
                       co_await save_claimed(std::move(pool), std::move(snapshot), fence, std::move(outputs),
                                             persistence::ClaimAfterSave::Keep));
  co_return saved.written;
}

Async<StoreResult<bool>> take_event(std::shared_ptr<Pool> pool, std::string instance_id,
                                    ExecutionPosition::AtSignal wait, history::RowWait row_wait) {
  TZ_EVENT(log::Level::Debug, kSignalTarget.view(), "taking a buffered event for a signal wait");
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(*pool));
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Locked> locked,
                       co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id, row_wait));
  const auto* state = locked ? locked->snapshot.state.get_if<WorkflowSnapshotState::InProgress>() : nullptr;
  if (!state || !(state->position == ExecutionPosition(wait))) co_return co_await give_up(tx);
  locked->snapshot.trace_parent = std::move(locked->trace_parent);
  TAMZEL_CO_TRY_ASSIGN(const bool written, co_await take_at_wait(tx.connection(), locked->snapshot, wait,
                                                                            locked->snapshot.payload_copies));
  if (!written) co_return co_await give_up(tx);
  TAMZEL_CO_TRY(co_await commit(tx));
  co_return true;
}

// Whether a history row of the instance carries the mark. Asked only after
// an attempt whose answer was lost: a look through the instance's versions.
constexpr std::string_view kHoldsSettledWrite = R"sql(SELECT EXISTS (
SELECT 1 FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 AND settle_mark = $2))sql";

Async<StoreResult<bool>> holds_settled(std::shared_ptr<Pool> pool, std::string instance_id,
                                       persistence::SettleMark mark) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult held,
                       co_await run_on_pool(*pool, kHoldsSettledWrite, Params(instance_id, *mark_bytes(mark))));
  co_return column<bool>(held, 0, 0);
}

}  // namespace

Async<StoreResult<bool>> PostgresBackend::holds_settled_write(std::string_view instance_id,
                                                              const persistence::SettleMark& mark) {
  return in_op_span<kSnapshotTarget>(TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.holds_settled_write",
                                             {"instance_id", instance_id}, {"db.system", "postgresql"}),
                                     [pool = pool_, id = std::string(instance_id), mark] { return holds_settled(pool, id, mark); });
}

Async<StoreResult<bool>> PostgresBackend::save_claimed_snapshot(const WorkflowSnapshot& snapshot,
                                                                const persistence::ClaimFence& fence,
                                                                const std::vector<TaskResult>& outputs) {
  return in_op_span<kSnapshotTarget>(
      TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.save_claimed_snapshot", {"db.system", "postgresql"},
              {"instance_id", snapshot.instance_id}, {"status", snapshot.state.name()},
              {"worker_id", fence.worker_id}),
      [pool = pool_, snapshot, fence, outputs] { return save_claimed_keeping(pool, snapshot, fence, outputs); });
}

Async<StoreResult<persistence::SettledSave>> PostgresBackend::settle_claimed_snapshot(
    const WorkflowSnapshot& snapshot, persistence::ClaimFence& fence, const std::vector<TaskResult>& outputs,
    persistence::ClaimAfterSave after) {
  return in_op_span<kSnapshotTarget>(
      TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.save_claimed_snapshot", {"db.system", "postgresql"},
              {"instance_id", snapshot.instance_id}, {"status", snapshot.state.name()},
              {"worker_id", fence.worker_id}),
      [pool = pool_, set_aside = set_aside_, snapshot, &fence, outputs, after] {
        return save_claimed_or_set_aside(pool, set_aside, snapshot, fence, outputs, after);
      });
}

Async<StoreResult<persistence::SettledSave>> PostgresBackend::settle_finishing_snapshot(
    const WorkflowSnapshot& last_in_progress, const WorkflowSnapshot& finished, persistence::ClaimFence& fence,
    const std::vector<TaskResult>& outputs) {
  if (!fence.stored_version || !outputs.empty()) {
    return TaskClaimStore::settle_finishing_snapshot(last_in_progress, finished, fence, outputs);
  }
  ClaimedWrite write{static_cast<std::int32_t>(*fence.stored_version), fence.incarnation, fence.worker_id,
                     fence.task_id, true, fence.mark};
  write.finished_from = &last_in_progress;
  // The one statement carries both blobs; where that is more than a
  // statement takes, each version is saved on its own.
  StoreResult<ClaimedStatement> statement = build_claimed_save(finished, write);
  if (!statement) return TaskClaimStore::settle_finishing_snapshot(last_in_progress, finished, fence, outputs);
  return in_op_span<kSnapshotTarget>(
      TZ_SPAN(log::Level::Info, kSnapshotTarget.view(), "db.save_claimed_snapshot", {"db.system", "postgresql"},
              {"instance_id", finished.instance_id}, {"status", finished.state.name()},
              {"worker_id", fence.worker_id}),
      [pool = pool_, statement = std::move(statement).value(), last_in_progress, &fence] {
        return save_finishing(pool, statement, last_in_progress, fence);
      });
}

namespace {

Async<StoreResult<bool>> take_event_in_span(std::shared_ptr<Pool> pool, std::string_view instance_id,
                                            const ExecutionPosition::AtSignal& wait, history::RowWait row_wait) {
  return in_op_span<kSignalTarget>(
      TZ_SPAN(log::Level::Info, kSignalTarget.view(), "db.take_buffered_event", {"instance_id", instance_id},
              {"signal_name", wait.signal_name}, {"db.system", "postgresql"}),
      [pool = std::move(pool), id = std::string(instance_id), wait, row_wait] {
        return take_event(pool, id, wait, row_wait);
      });
}

}  // namespace

Async<StoreResult<bool>> PostgresBackend::take_buffered_event(std::string_view instance_id,
                                                              const ExecutionPosition::AtSignal& wait) {
  return take_event_in_span(pool_, instance_id, wait, history::RowWait::Block);
}

Async<StoreResult<bool>> PostgresBackend::take_buffered_event_unless_held(std::string_view instance_id,
                                                                         const ExecutionPosition::AtSignal& wait) {
  return take_event_in_span(pool_, instance_id, wait, history::RowWait::SkipHeld);
}

}  // namespace tamzel::postgres
