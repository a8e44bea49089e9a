/*
 * Walks the whole tree once with NodeIter and collects each fork's join task id text.
 */
#include "core/model/join_tasks.hpp"

#include "core/model/node_iter.hpp"

namespace tamzel {

std::unordered_set<std::string> join_task_ids(const WorkflowContinuation& root) {
  std::unordered_set<std::string> ids;
  NodeIter walk(root);
  while (auto entry = walk.next()) {
    const auto* fork = std::get_if<WorkflowContinuation::Fork>(&entry->node->node());
    // Forks without a join task add nothing, and duplicates collapse.
    if (fork != nullptr && fork->join_task) ids.insert(fork->join_task->id());
  }
  return ids;
}

}  // namespace tamzel
