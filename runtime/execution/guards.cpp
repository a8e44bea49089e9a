/*
 * Turns the store's answer about pending cancel and pause requests into a stop of the run.
 * check_guards asks the store directly, while the checkpoint variant saves first and asks only
 * when the save noted a request.
 */
#include "runtime/execution/guards.hpp"

#include "core/base/try.hpp"

namespace tamzel::runtime::helpers {

Async<WalkStatus> check_guards(RunWrites& calls, std::string_view instance_id, std::optional<TaskId> at) {
  TAMZEL_CO_TRY_ASSIGN(const std::optional<persistence::SignalKind> applied,
                       co_await calls.apply_requests(instance_id, at));
  if (applied == persistence::SignalKind::Cancel) co_return Err(WorkflowError(WorkflowError::Cancelled{}));
  if (applied == persistence::SignalKind::Pause) co_return Err(WorkflowError(WorkflowError::Paused{}));
  co_return WalkStatus();
}

Async<WalkStatus> save_checkpoint_and_check_guards(RunWrites& writes, const WorkflowSnapshot& snapshot) {
  TAMZEL_CO_TRY_ASSIGN(const bool requested, co_await save_checkpoint_noting_requests(writes, snapshot));
  // No request was pending as the save was written, so the extra store call is skipped and the run
  // goes on.
  if (!requested) co_return WalkStatus();
  co_return co_await check_guards(writes, snapshot.instance_id, std::nullopt);
}

}  // namespace tamzel::runtime::helpers
