#include "postgres/wait_take.hpp"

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
constexpr std::string_view kLockOldestEvent = R"sql(
SELECT id, payload FROM tamzel_workflow_events
WHERE instance_id = $1 AND signal_name = $2
ORDER BY id ASC LIMIT 1
FOR UPDATE SKIP LOCKED)sql";

constexpr std::string_view kDeleteEvent = "DELETE FROM tamzel_workflow_events WHERE id = $1";

}  // namespace

Async<StoreResult<bool>> take_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                      const ExecutionPosition::AtSignal& wait, std::size_t copies) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult oldest,
                       co_await run_on(tx, kLockOldestEvent, Params(snapshot.instance_id, wait.signal_name)));
  if (oldest.rows() == 0) co_return false;
  TAMZEL_CO_TRY_ASSIGN(const std::int64_t event_id, column<std::int64_t>(oldest, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(Bytes payload, column<Bytes>(oldest, 0, 1));
  const SharedBytes received = share(std::move(payload));
  WorkflowSnapshot ended = snapshot;
  if (auto final_output = graph::end_signal_wait(ended, wait, received)) ended.mark_completed(std::move(*final_output));
  if (auto kept = check_taken(ended, payload_name(wait.signal_name), received, copies); !kept) {
    if (!kept.error().too_large) co_return Err(std::move(kept).error());
    fail_unmovable(snapshot, kept.error());
    TAMZEL_CO_TRY(co_await run_save_statement(tx, snapshot));
    co_return true;
  }
  TAMZEL_CO_TRY(co_await run_on(tx, kDeleteEvent, Params(event_id)));
  const std::vector<TaskResult> outputs{TaskResult{wait.signal_id, received}};
  TAMZEL_CO_TRY(co_await write_outputs(tx, ended.instance_id, outputs));
  TAMZEL_CO_TRY(co_await run_save_statement(tx, ended));
  snapshot = std::move(ended);
  co_return true;
}

}  // namespace tamzel::postgres
