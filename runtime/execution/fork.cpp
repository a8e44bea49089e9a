#include "runtime/execution/fork.hpp"

#include "core/text/json_writer.hpp"

namespace tamzel::runtime::fork {

Bytes encode_join_input(const std::vector<BranchOutput>& results) {
  text::JsonWriter w;
  w.begin_array();
  for (const auto& r : results) {
    w.begin_array().string(r.branch_id);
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
  if (join) return JoinStep{join, share(encode_join_input(results))};
  if (results.empty()) return Err(WorkflowError(WorkflowError::EmptyFork{}));
  return JoinStep{nullptr, results.back().output};
}

std::optional<std::vector<BranchOutput>> collect_cached_branches(const std::vector<SharedNode>& branches,
                                                                 const WorkflowSnapshot& snapshot) {
  std::vector<BranchOutput> results;
  results.reserve(branches.size());
  for (const SharedNode& branch : branches) {
    const TaskResult* stored = snapshot.get_task_result(TaskId::from(branch->id()));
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
