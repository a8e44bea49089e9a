#pragma once
// What follows a fork once its branches have run: the join task with the
// branches' outputs as its input, or, without a join, the last branch's
// output.
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/result_keys.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "core/model/workflow_error.hpp"

namespace tamzel::graph {

// One branch's output under its branch id (the id text of its first node).
struct BranchOutput {
  std::string branch_id;
  SharedBytes output;
};

struct JoinStep {
  const WorkflowContinuation* join = nullptr;  // where the walk goes on; none without a join
  SharedBytes value;                           // the join input, or the last branch's output
};

// The join's input: compact JSON, an array in branch order of
// [branch id, [output bytes as numbers 0..255]], e.g.
// [["a",[49,50]],["b",[]]]; an empty list gives [].
Bytes encode_join_input(const std::vector<BranchOutput>& results);

// With a join: the join and its input. Without one: no node and the last
// branch's output unchanged; with no branch output either, EmptyFork.
Result<JoinStep, WorkflowError> resolve_join(const WorkflowContinuation* join,
                                            const std::vector<BranchOutput>& results);

// A finished branch's output is recorded under a key of its own,
// branch_record_id of the fork and the branch (core/model/result_keys). The
// branch's first node keeps its own result under its own id. A branch counts
// as finished only once that record exists: one stopped after any of its
// nodes (at a delay, or because the process ended) is walked again, which
// passes its finished nodes by their stored results and so gives the
// branch's own output.

// The stored output of a branch that has finished, none otherwise.
const TaskResult* finished_branch_result(const WorkflowContinuation::Fork& fork, const WorkflowContinuation& branch,
                                         const WorkflowSnapshot& snapshot);

// Records a finished branch's output under its branch record, which thereby
// becomes the last completed task.
void record_branch_result(const WorkflowContinuation::Fork& fork, const WorkflowContinuation& branch,
                          const SharedBytes& output, WorkflowSnapshot& snapshot, UtcInstant now);

// The stored outputs of every branch of a fork, in branch order, each under
// its branch id; none as soon as one branch has not finished
// (finished_branch_result; later branches are not looked at). No branches
// give an empty list.
std::optional<std::vector<BranchOutput>> collect_cached_branches(const WorkflowContinuation::Fork& fork,
                                                                 const WorkflowSnapshot& snapshot);

// The completed-branch map a parked fork keeps in its position: branch id to
// TaskResult{TaskId of the branch id, output}; a repeated id keeps the later
// output.
BranchResults build_completed_branches(const std::vector<BranchOutput>& results);

// Where a run stored at a fork's join stands: before the join's first task,
// whose priority and tags the run's row carries there, as a save at that
// task would.
TaskHint join_hint(const WorkflowContinuation::Fork& fork);
// The join hint of every fork of the tree that has a join, in listing order.
std::vector<TaskHint> join_hints(const WorkflowContinuation& root);

}  // namespace tamzel::graph
