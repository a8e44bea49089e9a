/*
 * Saves a snapshot through the run's writes, either reducing the save's answer to a bare status or
 * passing its bool answer on unchanged.
 */
#include "core/base/try.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime {

Async<WalkStatus> save_checkpoint(RunWrites& writes, const WorkflowSnapshot& snapshot) {
  TAMZEL_CO_TRY(co_await writes.save(snapshot));
  co_return WalkStatus();
}

Async<Result<bool, RuntimeError>> save_checkpoint_noting_requests(RunWrites& writes, const WorkflowSnapshot& snapshot) {
  co_return co_await writes.save(snapshot);
}

}  // namespace tamzel::runtime
