#include "postgres/wait_take.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/base/try.hpp"
#include "core/graph/waits.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/statement_size.hpp"

namespace tamzel::postgres {

namespace {

// The oldest buffered event ($1 instance id, $2 signal name) that no other
// consumer holds, locked and left in place: whether the instance can keep
// its payload is known only once it is read, and a refused one stays.
// Read in a statement of its own once the instance's row is locked, so every
// event buffered before is seen (buffering takes the row lock too). With $3,
// none while a lifecycle request of the instance waits.
constexpr std::string_view kLockOldestEvent = R"sql(
SELECT id, payload FROM tamzel_workflow_events
WHERE instance_id = $1 AND signal_name = $2
AND NOT ($3 AND EXISTS (SELECT 1 FROM tamzel_workflow_signals WHERE instance_id = $1))
ORDER BY id ASC LIMIT 1
FOR UPDATE SKIP LOCKED)sql";

constexpr std::string_view kDeleteEvent = "DELETE FROM tamzel_workflow_events WHERE id = $1";

// The task completed last, with its output, while that output is still to
// be written: a version that ends the wait records the payload as the task
// completed last, so the task's own output goes beside it.
std::optional<TaskResult> pending_output(const WorkflowSnapshot& snapshot) {
  if (!snapshot.last_output_pending) return std::nullopt;
  const auto* state = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!state || !state->last_completed_task_id) return std::nullopt;
  const TaskResult* result = snapshot.get_task_result(*state->last_completed_task_id);
  if (!result) return std::nullopt;
  return *result;
}

}  // namespace

Async<StoreResult<WaitTaken>> take_oldest_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                                  const ExecutionPosition::AtSignal& wait, std::size_t copies,
                                                  std::vector<TaskResult>& outputs, bool unless_requested) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult oldest, co_await run_on(tx, kLockOldestEvent,
                                                          Params(snapshot.instance_id, wait.signal_name, unless_requested)));
  if (oldest.rows() == 0) co_return WaitTaken::Nothing;
  TAMZEL_CO_TRY_ASSIGN(const std::int64_t event_id, column<std::int64_t>(oldest, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(Bytes payload, column<Bytes>(oldest, 0, 1));
  const SharedBytes received = share(std::move(payload));
  WorkflowSnapshot ended = snapshot;
  if (auto final_output = graph::end_signal_wait(ended, wait, received)) ended.mark_completed(std::move(*final_output));
  if (auto kept = check_taken(ended, payload_name(wait.signal_name), received, copies); !kept) {
    if (!kept.error().too_large) co_return Err(std::move(kept).error());
    fail_unmovable(snapshot, kept.error());
    co_return WaitTaken::Failed;
  }
  TAMZEL_CO_TRY(co_await run_on(tx, kDeleteEvent, Params(event_id)));
  if (std::optional<TaskResult> pending = pending_output(snapshot)) outputs.push_back(std::move(*pending));
  outputs.push_back(TaskResult{wait.signal_id, received});
  snapshot = std::move(ended);
  co_return WaitTaken::Ended;
}

Async<StoreResult<bool>> take_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                      const ExecutionPosition::AtSignal& wait, std::size_t copies,
                                      bool unless_requested) {
  std::vector<TaskResult> outputs;
  TAMZEL_CO_TRY_ASSIGN(const WaitTaken taken,
                       co_await take_oldest_at_wait(tx, snapshot, wait, copies, outputs, unless_requested));
  if (taken == WaitTaken::Nothing) co_return false;
  TAMZEL_CO_TRY(co_await write_outputs(tx, snapshot.instance_id, outputs));
  TAMZEL_CO_TRY(co_await run_save_statement(tx, snapshot));
  co_return true;
}

}  // namespace tamzel::postgres
