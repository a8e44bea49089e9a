#include "core/model/task_index.hpp"

#include "core/model/node_iter.hpp"

namespace tamzel {

std::shared_ptr<const TaskIndex> build_task_index(const WorkflowContinuation& root) {
  auto index = std::make_shared<TaskIndex>();
  NodeIter it(root);
  while (auto entry = it.next()) {
    TaskNodeMetadata meta;
    switch (entry->kind) {
      case NodeKind::Task: {
        const auto& task = *entry->node->as_task();
        meta.timeout = task.timeout;
        meta.retry_policy = task.retry_policy;
        meta.version = task.version;
        meta.tags = task.tags;
        meta.priority = task.priority;
        break;
      }
      case NodeKind::Delay:
      case NodeKind::AwaitSignal:
        break;
      default:
        continue;
    }
    meta.id = std::make_shared<const std::string>(entry->id);
    meta.delays_after = entry->node->delays_after();
    (*index)[TaskId::from(entry->id)] = std::move(meta);
  }
  return index;
}

}  // namespace tamzel
