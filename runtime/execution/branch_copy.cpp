/*
 * Keeps a branch's snapshot copy and its pending results in step: record() updates both, and
 * store() flushes the pending ones in one save.
 */
#include "runtime/execution/branch_copy.hpp"

#include <utility>

#include "core/base/try.hpp"

namespace tamzel::runtime::fork {

void BranchCopy::record(TaskId id, SharedBytes output, UtcInstant now) {
  snapshot.mark_task_completed(id, output, now);
  unstored.push_back(TaskResult{id, std::move(output)});
}

Async<WalkStatus> BranchCopy::store(RunWrites& writes) {
  if (unstored.empty()) co_return WalkStatus();
  // The list is exchanged out before the write, so it is already empty when a failed save ends the
  // walk.
  const std::vector<TaskResult> results = std::exchange(unstored, {});
  TAMZEL_CO_TRY(co_await writes.save_results(snapshot.instance_id, results));
  co_return WalkStatus();
}

}  // namespace tamzel::runtime::fork
