#pragma once
// Where an instance goes after a worker completed one of its tasks. The
// worker carries an instance through task chains, into delays and signal
// waits (parking it there for the store to move on when the time comes or
// the event arrives) and through forks, one branch after another and then
// the join. It enters a loop body or a child workflow at its first task but
// never leaves a loop body, nor a child workflow that ends in a task, and it
// cannot run a keyed branch node: such an instance stays at the last task it
// reached. A delay or signal wait that ends a child workflow or a fork branch
// goes on, once over, with what follows that chain.
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::worker {

// Finds `completed` in the tree under `node` (depth first; only task, delay
// and signal-wait nodes match) and moves the snapshot's position to what
// follows it. A fork whose completed task left the position unmoved goes on
// with its first branch whose first task has no result, else with its join.
// Fails only when a delay's wake time cannot be computed; the position and
// hint are then unchanged.
Result<void, RuntimeError> update_position_after_task(const WorkflowContinuation& node, TaskId completed,
                                                      WorkflowSnapshot& snapshot);

// Enters `node`: a delay parks at AtDelay (its pass-through result recorded
// at once), a signal wait at AtSignal, anything else puts the position at
// the node's first task, with that task's hint.
Result<void, RuntimeError> set_position_at(const WorkflowContinuation& node, WorkflowSnapshot& snapshot);

// Every node along the root's chain has a result (a fork: every node of
// each branch, then its join chain). False for a snapshot that keeps no
// results (completed or failed).
bool is_workflow_complete(const WorkflowContinuation& root, const WorkflowSnapshot& snapshot);

// The input of `task` in an in-progress snapshot, as the durable walk hands
// it on: a fork branch's first task gets what the fork was given (the
// output of the node before it, or the initial input), a fork's join gets
// every branch's recorded output in the join form, any other task the
// output of the task completed last (the initial input before any).
// None when that value is not there (a branch not yet recorded).
Result<std::optional<SharedBytes>, RuntimeError> task_input(const WorkflowContinuation& root, TaskId task,
                                                            const WorkflowSnapshot& snapshot);

}  // namespace tamzel::runtime::worker
