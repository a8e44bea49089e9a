#pragma once
// Forks of a durable run and the branch walk that runs their branches (and
// the chosen chains of keyed branch nodes). Branches run strictly one after
// another on the walk's task. A branch walk records its results in a copy
// of the walk's snapshot and stores them, and never moves the instance's
// position; the fork decides what to save once every branch has finished or
// parked.
#include <optional>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "runtime/execution/branch_copy.hpp"
#include "core/graph/fork.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::fork {

struct ForkRun {
  // The finished branches in declaration order, and their first nodes.
  std::vector<graph::BranchOutput> results;
  std::vector<const WorkflowContinuation*> finished;
  // The latest wake time among the branches that parked at a delay.
  std::optional<UtcInstant> wake_at;
};

// Runs every branch that has not finished through the branch walk, each with
// the fork's input on a copy of the walk's snapshot; a finished one
// contributes its stored output. A branch that finishes gets its record,
// stored in one write with whatever its walk left to store; one that parks
// at a delay folds its wake time in (latest wins) and the next branch runs.
// Either way the branch's copy, all of it stored, becomes the walk's
// snapshot. Any other stop (a signal wait included) ends the fork at once.
Async<Result<ForkRun, RuntimeError>> execute_fork_branches_sequential(const SharedBytes& input,
                                                                      const WorkflowContinuation::Fork& fork,
                                                                      WorkflowSnapshot& snapshot,
                                                                      const WalkEnv& env);

// Parks the fork when a branch waits (park_at_fork), otherwise saves the
// join position (save_join_position); answers the branch results for the
// join, or the park's error.
Async<Result<std::vector<graph::BranchOutput>, RuntimeError>> settle_fork_outcome(ForkRun run,
                                                                           const WorkflowContinuation::Fork& fork,
                                                                           WorkflowSnapshot& snapshot,
                                                                           const WalkEnv& env);

// Saves the walk's snapshot (which holds every finished branch's record and
// everything the branch walks stored) at AtFork with the latest wake time
// and answers WaitingUntil.
Async<RuntimeError> park_at_fork(const ForkRun& run, const WorkflowContinuation::Fork& fork,
                                 WorkflowSnapshot& snapshot, const WalkEnv& env);

// Checks the guards again, records every branch result in the walk's
// snapshot, moves it to AtJoin (with the join task's hint) when there is a
// join, and saves.
Async<WalkStatus> save_join_position(const ForkRun& run, const WorkflowContinuation::Fork& fork,
                                     WorkflowSnapshot& snapshot, const WalkEnv& env);

// A fork node of the durable walk: guards, then either the stored outputs of
// all its branches or the branch run (inside the "fork" span) and its
// settling; then the join with the join input, or, without a join, the end
// of the walk with the last branch's output.
Async<StepResult> execute_fork_step(const WorkflowContinuation::Fork& fork, WorkflowSnapshot& snapshot,
                                    SharedBytes input, const WalkEnv& env);

// Walks a sub-continuation on `branch`, a copy of the instance's snapshot
// made for it (branch_copy.hpp): every node with a result in the copy is
// skipped, every result is recorded in the copy and stored, pause and cancel
// requests are not looked at. It stops at a delay (recording the
// pass-through value, answering WaitingUntil) or a signal wait
// (AwaitingSignal) and leaves saving the park to its caller. When it
// finishes, the results of its last nodes may still wait in
// `branch.unstored`, for the caller to store with what it records itself;
// when it stops, everything it recorded has been stored, as far as the store
// took it.
Async<WalkOutput> execute_branch_with_checkpointing(const WorkflowContinuation& sub, SharedBytes input,
                                                    BranchCopy& branch, const WalkEnv& env);

}  // namespace tamzel::runtime::fork
