#pragma once
// What follows a fork once its branches have run: the join task with the
// branches' outputs as its input, or, without a join, the last branch's
// output.
#include <optional>
#include <string>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::fork {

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
Result<JoinStep, RuntimeError> resolve_join(const WorkflowContinuation* join,
                                            const std::vector<BranchOutput>& results);

// A finished branch's output is recorded under the TaskId of its branch id,
// which is also the key of its first node's own result: a branch that
// stopped after its first node (at a delay, or because the process ended)
// would pass for finished by that key alone and never run its remaining
// nodes. So a branch counts as finished only when the last node of its
// chain has a result as well; otherwise it is walked again, which passes its
// finished nodes by their stored results.

// The last node of a branch's chain (following next, and a fork's join).
const WorkflowContinuation& branch_tail(const WorkflowContinuation& branch);

// The stored output of a branch that has finished, none otherwise.
const TaskResult* finished_branch_result(const WorkflowContinuation& branch, const WorkflowSnapshot& snapshot);

// Records a finished branch's output under its last node's TaskId (the value
// that node produced, or the output of a nested fork without a join, which
// records nothing of its own), then under its branch id, which thereby
// becomes the last completed task.
void record_branch_result(const WorkflowContinuation& branch, const SharedBytes& output, WorkflowSnapshot& snapshot,
                          UtcInstant now);

// The stored outputs of every branch of a fork, in branch order, each under
// the TaskId of its branch id; none as soon as one branch has not finished
// (finished_branch_result; later branches are not looked at). No branches
// give an empty list.
std::optional<std::vector<BranchOutput>> collect_cached_branches(const std::vector<SharedNode>& branches,
                                                                 const WorkflowSnapshot& snapshot);

// The completed-branch map a parked fork keeps in its position: branch id to
// TaskResult{TaskId of the branch id, output}; a repeated id keeps the later
// output.
BranchResults build_completed_branches(const std::vector<BranchOutput>& results);

}  // namespace tamzel::runtime::fork
