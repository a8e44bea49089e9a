#pragma once
// Where an instance goes after a worker completed one of its tasks, by the
// graph's own answer (core/graph/follow.hpp): to the next task, parked at a
// delay or signal wait for the store to move on when the time comes or the
// event arrives, or to its end. And where an instance found stored at a
// delay or signal wait as at a task goes: parked there.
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

// The snapshot of an instance stored in progress at the task `at`, as the
// durable walk leaves it where its park at the node after a task was never
// written (graph::at_stored_task): a delay or a signal wait parks it there
// as the walk parks on reaching it, and as move_after_task parks, the wake
// time or timeout counted from now. A task answers Task and NotForWorkers
// any other node, the snapshot unchanged. Fails as move_after_task does
// for a delay's wake time.
Result<graph::Next, RuntimeError> park_at_stored_wait(const WorkflowContinuation& root, TaskId at,
                                                      WorkflowSnapshot& snapshot);

}  // namespace tamzel::runtime::worker
