#include "core/model/task_lookup.hpp"

#include "core/model/node_iter.hpp"

namespace tamzel {

TaskLookup::TaskLookup(const WorkflowContinuation& root) {
  // The listing walk visits nodes in the tree order find_task searches in,
  // so keeping the first task per id gives the same answer.
  NodeIter walk(root);
  while (auto entry = walk.next()) {
    const WorkflowContinuation& node = *entry->node;
    if (const auto* task = node.as_task()) {
      if (!metadata_.contains(task->id)) metadata_.emplace(task->id, WorkflowContinuation::task_metadata(*task));
    } else if (const auto* fork = std::get_if<WorkflowContinuation::Fork>(&node.node())) {
      if (fork->join_task) joins_.insert(fork->join_task->id());
    }
  }
}

TaskMetadata TaskLookup::metadata(std::string_view task_id) const {
  const auto found = metadata_.find(task_id);
  return found != metadata_.end() ? found->second : TaskMetadata{};
}

bool TaskLookup::is_join_task(std::string_view task_id) const { return joins_.contains(task_id); }

}  // namespace tamzel
