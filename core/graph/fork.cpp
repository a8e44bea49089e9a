/*
 * Turns a fork's finished branches into what follows the fork. Each branch's output is read from,
 * and written to, a record of its own in the snapshot. Once every branch has a record, the outputs
 * are collected in branch order. They then become either the join's JSON input or, when there is
 * no join, just the last branch's output. join_hints walks the whole tree to list the task hints
 * of the join of every fork that has one.
 */
#include "core/graph/fork.hpp"

#include "core/graph/place.hpp"
#include "core/text/json_writer.hpp"

namespace tamzel::graph {

Bytes encode_join_input(const std::vector<BranchOutput>& results) {
  text::JsonWriter w;
  w.begin_array();
  for (const auto& r : results) {
    w.begin_array().string(r.branch_id);
    if (r.output) {
      w.byte_array(r.output->data(), r.output->size());
    } else {
      // A branch with no output still gets its pair, with an empty byte array, so the join input
      // keeps one entry per branch.
      w.byte_array(nullptr, 0);
    }
    w.end_array();
  }
  w.end_array();
  return to_bytes(w.text());
}

Result<JoinStep, WorkflowError> resolve_join(const WorkflowContinuation* join,
                                            const std::vector<BranchOutput>& results) {
  // With a join, the results are encoded even when the list is empty, which gives []. EmptyFork
  // can only arise when there is no join.
  if (join) return JoinStep{join, share(encode_join_input(results))};
  if (results.empty()) return Err(WorkflowError(WorkflowError::EmptyFork{}));
  // Without a join, the earlier branches' outputs are dropped and the last one passes on as
  // stored.
  return JoinStep{nullptr, results.back().output};
}

const TaskResult* finished_branch_result(const WorkflowContinuation::Fork& fork, const WorkflowContinuation& branch,
                                         const WorkflowSnapshot& snapshot) {
  return snapshot.get_task_result(branch_record_id(fork.id, branch.id()));
}

void record_branch_result(const WorkflowContinuation::Fork& fork, const WorkflowContinuation& branch,
                          const SharedBytes& output, WorkflowSnapshot& snapshot, UtcInstant now) {
  snapshot.mark_task_completed(branch_record_id(fork.id, branch.id()), output, now);
}

std::optional<std::vector<BranchOutput>> collect_cached_branches(const WorkflowContinuation::Fork& fork,
                                                                 const WorkflowSnapshot& snapshot) {
  std::vector<BranchOutput> results;
  results.reserve(fork.branches.size());
  for (const SharedNode& branch : fork.branches) {
    const TaskResult* stored = finished_branch_result(fork, *branch, snapshot);
    // Returns at the first branch without a record, so the branches after it are never read.
    if (!stored) return std::nullopt;
    results.push_back({branch->id(), stored->output});
  }
  return results;
}

BranchResults build_completed_branches(const std::vector<BranchOutput>& results) {
  BranchResults map;
  map.reserve(results.size());
  // A repeated branch id overwrites the earlier entry. The TaskId is the hash of the branch id
  // text.
  for (const auto& r : results) map.insert_or_assign(r.branch_id, TaskResult{TaskId::from(r.branch_id), r.output});
  return map;
}

TaskHint join_hint(const WorkflowContinuation::Fork& fork) { return fork.join_task->first_task_hint(); }

std::vector<TaskHint> join_hints(const WorkflowContinuation& root) {
  std::vector<TaskHint> hints;
  for_each_place(root, [&](const Place& place) {
    const auto* fork = std::get_if<WorkflowContinuation::Fork>(&place.node->node());
    if (fork && fork->join_task) hints.push_back(join_hint(*fork));
    // Answering false keeps the walk going, so every fork of the tree is seen.
    return false;
  });
  return hints;
}

}  // namespace tamzel::graph
