/*
 * Each call yields one entry by popping the pending stack and filling the entry from the node's
 * variant. It then pushes the node's follow-ups so that later pops come in execution order.
 * Entries borrow ids from the tree.
 */
#include "core/model/node_iter.hpp"

#include <ranges>

namespace tamzel {

std::optional<NodeEntry> NodeIter::next() {
  if (stack_.empty()) return std::nullopt;
  // The pair is copied before popping, so its pointer and predecessor outlive the pop.
  const auto [node, predecessor] = stack_.back();
  stack_.pop_back();

  NodeEntry entry;
  entry.node = node;
  entry.id = node->id();
  entry.kind = node->kind();
  entry.predecessor_id = predecessor;

  // Follow-ups are pushed in reverse so they come off the stack in order.
  const std::string_view self = entry.id;
  auto push = [&](const WorkflowContinuation* follow_up) {
    if (follow_up) stack_.emplace_back(follow_up, self);
  };
  using W = WorkflowContinuation;
  std::visit(
      [&](const auto& n) {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, W::Task>) {
          entry.timeout = n.timeout;
          entry.retry_policy = n.retry_policy ? &*n.retry_policy : nullptr;
          if (n.version) entry.version = *n.version;
          entry.priority = n.priority;
          entry.tags = n.tags;
          push(n.next.get());
        } else if constexpr (std::is_same_v<T, W::Fork>) {
          push(n.join_task.get());
          // Branches A and B with join J push J, B, A, so A pops first, then B, then J.
          for (const auto& branch : std::views::reverse(n.branches)) push(branch.get());
        } else if constexpr (std::is_same_v<T, W::Delay>) {
          entry.timeout = n.duration;
          push(n.next.get());
        } else if constexpr (std::is_same_v<T, W::AwaitSignal>) {
          entry.timeout = n.timeout;
          push(n.next.get());
        } else if constexpr (std::is_same_v<T, W::Branch>) {
          // The pushes go next, then default, then keyed chains reversed, so keyed chains pop
          // first in ascending key order.
          push(n.next.get());
          push(n.default_chain.get());
          for (const auto& [key, chain] : std::views::reverse(n.branches)) push(chain.get());
        } else if constexpr (std::is_same_v<T, W::Loop>) {
          // Pushing next before body makes the body walked to its end first.
          push(n.next.get());
          push(n.body.get());
        } else {
          static_assert(std::is_same_v<T, W::ChildWorkflow>);
          push(n.next.get());
          push(n.child.get());
        }
      },
      node->node());
  return entry;
}

}  // namespace tamzel
