/*
 * Pure helpers for forks over branch outputs and a snapshot. They encode the join's input, choose
 * what follows the branches, and read or write a branch's finished record. A branch counts as
 * finished only when both its first node and its last node have results.
 */
#include "runtime/execution/fork.hpp"

#include "core/text/json_writer.hpp"

namespace tamzel::runtime::fork {

Bytes encode_join_input(const std::vector<BranchOutput>& results) {
  text::JsonWriter w;
  w.begin_array();
  for (const auto& r : results) {
    w.begin_array().string(r.branch_id);
    // A null output is written as an empty array, the same as empty bytes, so the join cannot tell
    // the two apart.
    if (r.output) {
      w.byte_array(r.output->data(), r.output->size());
    } else {
      w.byte_array(nullptr, 0);
    }
    w.end_array();
  }
  w.end_array();
  return to_bytes(w.text());
}

Result<JoinStep, RuntimeError> resolve_join(const WorkflowContinuation* join,
                                            const std::vector<BranchOutput>& results) {
  // With a join, even an empty result list gives a join input ([]); only the joinless case needs
  // at least one branch.
  if (join) return JoinStep{join, share(encode_join_input(results))};
  if (results.empty()) return Err(WorkflowError(WorkflowError::EmptyFork{}));
  // The outputs of earlier branches are dropped, and only the last branch's output carries on.
  return JoinStep{nullptr, results.back().output};
}

const WorkflowContinuation& branch_tail(const WorkflowContinuation& branch) {
  // Stops at the first node whose successor() is null, so a single-node branch is its own tail.
  const WorkflowContinuation* last = &branch;
  while (const WorkflowContinuation* after = last->successor()) last = after;
  return *last;
}

const TaskResult* finished_branch_result(const WorkflowContinuation& branch, const WorkflowSnapshot& snapshot) {
  const TaskResult* stored = snapshot.get_task_result(TaskId::from(branch.id()));
  if (!stored) return nullptr;
  const WorkflowContinuation& tail = branch_tail(branch);
  // For example, in a branch of a then b, a result under a with none under b means the branch
  // stopped midway, so it counts as unfinished.
  if (&tail != &branch && !snapshot.get_task_result(TaskId::from(tail.id()))) return nullptr;
  return stored;
}

void record_branch_result(const WorkflowContinuation& branch, const SharedBytes& output, WorkflowSnapshot& snapshot,
                          UtcInstant now) {
  const WorkflowContinuation& tail = branch_tail(branch);
  // A one-node branch is recorded only once, because its tail and its branch id are the same node.
  if (&tail != &branch) snapshot.mark_task_completed(TaskId::from(tail.id()), output, now);
  snapshot.mark_task_completed(TaskId::from(branch.id()), output, now);
}

std::optional<std::vector<BranchOutput>> collect_cached_branches(const std::vector<SharedNode>& branches,
                                                                 const WorkflowSnapshot& snapshot) {
  std::vector<BranchOutput> results;
  results.reserve(branches.size());
  for (const SharedNode& branch : branches) {
    const TaskResult* stored = finished_branch_result(*branch, snapshot);
    if (!stored) return std::nullopt;
    results.push_back({branch->id(), stored->output});
  }
  return results;
}

BranchResults build_completed_branches(const std::vector<BranchOutput>& results) {
  BranchResults map;
  map.reserve(results.size());
  for (const auto& r : results) map.insert_or_assign(r.branch_id, TaskResult{TaskId::from(r.branch_id), r.output});
  return map;
}

}  // namespace tamzel::runtime::fork
