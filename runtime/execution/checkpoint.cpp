#include "core/base/try.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime {

Async<WalkStatus> save_checkpoint(persistence::SnapshotStore& store, const WorkflowSnapshot& snapshot) {
  TAMZEL_CO_TRY_ASSIGN(const bool written, co_await store.save_snapshot_unless_finished(snapshot));
  if (!written) co_return Err(RuntimeError::InstanceFinished{snapshot.instance_id});
  co_return WalkStatus();
}

Async<Result<bool, RuntimeError>> save_checkpoint_noting_requests(persistence::SnapshotStore& store,
                                                                  const WorkflowSnapshot& snapshot) {
  TAMZEL_CO_TRY_ASSIGN(const persistence::NotedSave saved,
                       co_await store.save_snapshot_unless_finished_noting_requests(snapshot));
  if (!saved.written) co_return Err(RuntimeError::InstanceFinished{snapshot.instance_id});
  co_return saved.requests_may_wait;
}

}  // namespace tamzel::runtime
