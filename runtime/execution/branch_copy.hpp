#pragma once
// What a branch walk works on: its own copy of the instance's snapshot, and
// the results recorded in the copy that the store does not hold yet.
//
// The snapshot a durable walk holds carries every result stored for its
// instance, so a branch (a fork's branch, a keyed branch node's chosen
// chain) starts from a copy of it rather than reading the instance back,
// and the walks nested in the branch (chains, child workflows, loop bodies,
// a nested fork's branches) share that one copy.
//
// A result is recorded in the copy at once and stored later, together with
// whatever else is waiting, in one write. It is stored at the latest:
//   - before a task body or key function runs, so that no body runs while
//     an earlier one's result is unstored (a process that stops there
//     repeats at most the body it was running);
//   - before the copy is saved whole (a loop's checkpoints), which writes
//     the results map but not every output behind it;
//   - when the walk parks or fails;
//   - by the walk's caller when the walk has finished, with the record it
//     adds itself (a fork stores a branch's last result and the branch's
//     own record as one write).
// Once everything is stored, the copy holds whatever the store holds of the
// instance and becomes the caller's snapshot, so the caller's own whole
// saves erase nothing the branch stored.
#include <vector>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::fork {

struct BranchCopy {
  explicit BranchCopy(WorkflowSnapshot from) : snapshot(std::move(from)) {}

  WorkflowSnapshot snapshot;
  // Recorded in `snapshot`, not yet stored, in the order recorded.
  std::vector<TaskResult> unstored;

  // Records a result in the copy, to be stored by the next store().
  void record(TaskId id, SharedBytes output, UtcInstant now);
  // Stores every unstored result in one write (save_task_results); nothing
  // when none is waiting. They are no longer waiting afterwards, also when
  // the write failed: the walk ends with that failure.
  Async<WalkStatus> store(RunWrites& writes);
};

}  // namespace tamzel::runtime::fork
