#pragma once
// Where an instance goes after a worker completed one of its tasks, by the
// graph's own answer (core/graph/follow.hpp): to the next task, parked at a
// delay or signal wait for the store to move on when the time comes or the
// event arrives, or to its end.
#include "core/base/result.hpp"
#include "core/graph/follow.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::worker {

// Moves the snapshot on after `completed`, whose result it holds, and
// answers what followed: End leaves the position where it is, for the
// caller to complete the instance. Fails when a delay's wake time cannot be
// computed (the position and hint then unchanged), and for a step the graph
// says is not for workers, which workers refuse before they start.
Result<graph::Next, RuntimeError> move_after_task(const WorkflowContinuation& root, TaskId completed,
                                                  WorkflowSnapshot& snapshot);

}  // namespace tamzel::runtime::worker
