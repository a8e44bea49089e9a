#include "postgres/wait_take.hpp"

#include <vector>

#include "core/base/try.hpp"
#include "core/graph/waits.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/statement_size.hpp"

namespace tamzel::postgres {

Async<StoreResult<WaitTake>> take_at_wait(Connection& tx, WorkflowSnapshot& snapshot,
                                          const ExecutionPosition::AtSignal& wait) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult taken,
                       co_await run_on(tx, kConsumeOldestEvent, Params(snapshot.instance_id, wait.signal_name)));
  if (taken.rows() == 0) co_return WaitTake{WaitTake::Nothing{}};
  TAMZEL_CO_TRY_ASSIGN(Bytes payload, column<Bytes>(taken, 0, 0));
  const SharedBytes received = share(std::move(payload));
  WorkflowSnapshot ended = snapshot;
  if (auto final_output = graph::end_signal_wait(ended, wait, received)) ended.mark_completed(std::move(*final_output));
  if (auto kept = check_taken(ended, payload_name(wait.signal_name), received); !kept) {
    if (!kept.error().too_large) co_return Err(std::move(kept).error());
    co_return WaitTake{WaitTake::Refused{std::move(kept).error()}};
  }
  const std::vector<TaskResult> outputs{TaskResult{wait.signal_id, received}};
  TAMZEL_CO_TRY(co_await write_outputs(tx, ended.instance_id, outputs));
  TAMZEL_CO_TRY(co_await run_save_statement(tx, ended));
  snapshot = std::move(ended);
  co_return WaitTake{WaitTake::Taken{}};
}

Async<StoreStatus> fail_at_wait(Connection& tx, WorkflowSnapshot& snapshot, const BackendError& refusal) {
  fail_unmovable(snapshot, refusal);
  TAMZEL_CO_TRY(co_await run_save_statement(tx, snapshot));
  co_return StoreStatus();
}

}  // namespace tamzel::postgres
