#pragma once
// What every durable operation of one run works against: the store that
// keeps the instance, the executor that runs its task bodies, and the clock
// it reads and waits on. One value is made per run and passed down by
// reference through every walk, step and helper.
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/task_index.hpp"
#include "core/model/workflow.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/execution/run_writes.hpp"
#include "runtime/execution/traversal.hpp"

namespace tamzel::runtime {

struct WalkEnv {
  persistence::Store& store;
  const executors::TaskExecutor& executor;
  Clock& clock;
  // The definition's index: the copies the moves after a node keep of its
  // value, which the store counts when it takes the value in.
  const TaskIndex& index;
  // Every write of the run goes through here.
  RunWrites& writes;
};

// A step that yields nothing but may stop the run.
using WalkStatus = Result<void, RuntimeError>;

// Saves a run's snapshot, unless another writer moved the stored instance
// on meanwhile (finished it, or moved it past where this run last read or
// wrote it): that stops the run with InstanceMovedOn, and finalization
// reports the stored state. Every whole save a durable run makes goes
// through here.
Async<WalkStatus> save_checkpoint(RunWrites& writes, const WorkflowSnapshot& snapshot);
// The same, answering whether a lifecycle request of the instance may be
// pending (false only when the store saw none as it wrote the save).
Async<Result<bool, RuntimeError>> save_checkpoint_noting_requests(RunWrites& writes, const WorkflowSnapshot& snapshot);

// The wake time of a walk that stopped at a delay; null for any other end.
inline const WorkflowError::WaitingUntil* delay_park(const RuntimeError& error) {
  const WorkflowError* stop = error.workflow();
  return stop ? stop->as<WorkflowError::WaitingUntil>() : nullptr;
}

}  // namespace tamzel::runtime
