#pragma once
// Depth-first listing of a definition tree in execution order, each node with
// the id of the node through which the walk reached it. The walk keeps its
// own stack, so it does not use the call stack however deep the tree.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/model/task.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

// One node of the listing; borrows from the tree, which must outlive it.
struct NodeEntry {
  const WorkflowContinuation* node = nullptr;
  std::string_view id;  // a signal wait's signal_id
  NodeKind kind = NodeKind::Task;
  std::optional<std::string_view> predecessor_id;  // none for the root
  // A task's timeout, a delay's duration, a signal wait's timeout.
  std::optional<Duration> timeout;
  // The remaining fields are set for tasks only.
  const RetryPolicy* retry_policy = nullptr;
  std::optional<std::string_view> version;
  std::optional<std::uint8_t> priority;
  std::span<const std::string> tags;
};

// Order: a node, then its follow-ups, each walked to its end before the next
// one starts, each with the node's id as predecessor:
//   task, delay, signal wait: next;
//   fork: branch chains in order, then the join task;
//   branch: keyed chains in ascending key order, the default chain, next;
//   loop: body, next;   child workflow: the child tree, next.
class NodeIter {
 public:
  explicit NodeIter(const WorkflowContinuation& root) { stack_.emplace_back(&root, std::nullopt); }

  // The next entry, or none once the walk is over.
  std::optional<NodeEntry> next();

 private:
  using Pending = std::pair<const WorkflowContinuation*, std::optional<std::string_view>>;
  std::vector<Pending> stack_;
};

}  // namespace tamzel
