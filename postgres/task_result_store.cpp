// Reading one task's output, also after the instance finished.
#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

namespace {

// Picks the newest history row for the instance that is still marked InProgress; the descending
// version order with LIMIT 1 keeps only the highest version.
constexpr std::string_view kLastInProgress = R"sql(
SELECT data FROM tamzel_workflow_snapshot_history
WHERE instance_id = $1 AND status = 'InProgress'
ORDER BY version DESC LIMIT 1)sql";

// Decodes that row's blob and attaches the task outputs fetched separately from history before
// returning it. Any failure in the query, the column read, the decode or the output fetch ends the
// coroutine early with that error.
Async<StoreResult<std::optional<WorkflowSnapshot>>> last_in_progress(std::shared_ptr<Pool> pool,
                                                                     std::string instance_id) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on_pool(*pool, kLastInProgress, Params(instance_id)));
  // An instance with no InProgress row at all gives an empty answer rather than an error.
  if (row.rows() == 0) co_return std::optional<WorkflowSnapshot>();
  TAMZEL_CO_TRY_ASSIGN(Bytes data, column<Bytes>(row, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, decode_snapshot(data));
  TAMZEL_CO_TRY_ASSIGN(history::TaskOutputs outputs, co_await history::fetch_task_outputs(*pool, instance_id));
  snapshot.hydrate_task_outputs(std::move(outputs));
  co_return std::optional(std::move(snapshot));
}

// The current snapshot is checked first, and a result found there is returned directly. History is
// consulted only for a completed, failed or cancelled run.
Async<StoreResult<std::optional<SharedBytes>>> load_result(PostgresBackend self, std::string instance_id,
                                                           TaskId task_id) {
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot current, co_await self.load_snapshot(instance_id));
  if (const TaskResult* result = current.get_task_result(task_id)) co_return std::optional(result->output);
  // A finished run keeps no results map (nor does one cancelled while
  // paused); its outputs are those of the last version that was still in
  // progress, read through that version's list so that a task the run never
  // completed stays unanswered.
  using S = WorkflowSnapshotState;
  // In any other state a missing result just means the task has produced nothing yet, so the
  // answer is empty without a second query.
  if (!current.state.is<S::Completed>() && !current.state.is<S::Failed>() && !current.state.is<S::Cancelled>()) {
    co_return std::optional<SharedBytes>();
  }
  TAMZEL_CO_TRY_ASSIGN(std::optional<WorkflowSnapshot> last, co_await self.load_last_in_progress_snapshot(instance_id));
  if (!last) co_return std::optional<SharedBytes>();
  co_return last->get_task_result_bytes(task_id);
}

}  // namespace

Async<StoreResult<std::optional<WorkflowSnapshot>>> PostgresBackend::load_last_in_progress_snapshot(
    std::string_view instance_id) {
  // The pool handle and the id are copied into owned values, so the coroutine does not rely on the
  // caller's string_view staying alive.
  return last_in_progress(pool_, std::string(instance_id));
}

Async<StoreResult<std::optional<SharedBytes>>> PostgresBackend::load_task_result(std::string_view instance_id,
                                                                                 TaskId task_id) {
  return in_op_span<kTaskResultTarget>(
      TZ_SPAN(log::Level::Info, kTaskResultTarget.view(), "db.load_task_result", {"instance_id", instance_id},
              {"task_id", log::Debug{task_id.debug_text()}}, {"db.system", "postgresql"}),
      [self = *this, id = std::string(instance_id), task_id] { return load_result(self, id, task_id); });
}

}  // namespace tamzel::postgres
