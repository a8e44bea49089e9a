/*
 * Builds the index in two passes. A listing walk stores each task's settings and empty entries for
 * delays and signal waits. A placement walk then attaches value copies to tasks and signal waits.
 * copies_of reads those copies back.
 */
#include "core/model/task_index.hpp"

#include "core/graph/copies.hpp"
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
        // continue skips the insertion below, so forks, branches, loops and child workflows get no
        // entry.
        continue;
    }
    meta.id = std::make_shared<const std::string>(entry->id);
    (*index)[TaskId::from(entry->id)] = std::move(meta);
  }
  // Visited in the same order, so the node whose settings an id keeps is
  // the one whose copies it keeps.
  graph::for_each_place(root, [&](const graph::Place& place) {
    const NodeKind kind = place.node->kind();
    if (kind == NodeKind::Task || kind == NodeKind::AwaitSignal) {
      (*index)[TaskId::from(place.node->id())].copies = graph::copies_after(place);
    }
    return false;
  });
  return index;
}

const ValueCopies& copies_of(const TaskIndex& index, TaskId id) {
  // A static empty value lets a missing id return a reference that stays valid after the call.
  static const ValueCopies kNone;
  const auto found = index.find(id);
  return found == index.end() ? kNone : found->second.copies;
}

}  // namespace tamzel
