/*
 * Walks a workflow's chain of successors, and each fork branch recursively, to find the first node
 * pooled workers cannot run, returning a sentence that names it.
 */
#include "runtime/worker/runnable.hpp"

namespace tamzel::runtime::worker {

namespace {

using W = WorkflowContinuation;

bool is_wait(const W& node) { return node.kind() == NodeKind::Delay || node.kind() == NodeKind::AwaitSignal; }

std::string naming(const W& node) {
  return "a " + std::string(node_kind_text(node.kind())) + " node '" + node.id() + "'";
}

std::optional<std::string> check_chain(const W* node, bool in_branch) {
  // previous holds the node just before, so two waits in a row are caught; inside each branch it
  // starts again at null.
  for (const W* previous = nullptr; node != nullptr; previous = node, node = node->successor()) {
    switch (node->kind()) {
      case NodeKind::Branch:
      case NodeKind::Loop:
      case NodeKind::ChildWorkflow:
        return "it holds " + naming(*node);
      case NodeKind::Delay:
      case NodeKind::AwaitSignal:
        // A wait inside a branch would park the whole instance in the
        // middle of the fork, which only the durable walk can resume.
        if (in_branch) return "a fork branch holds " + naming(*node);
        if (previous && is_wait(*previous)) return "it has " + naming(*node) + " right after another wait";
        break;
      case NodeKind::Fork:
        // The first failing branch's reason is returned; the fork's successors are checked only
        // after every branch passes.
        for (const SharedNode& branch : std::get<W::Fork>(node->node()).branches) {
          if (auto reason = check_chain(branch.get(), true)) return reason;
        }
        break;
      case NodeKind::Task:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> unrunnable_reason(const WorkflowContinuation& root) {
  // A wait at the root is rejected here because check_chain only tests a wait against the node
  // before it.
  if (is_wait(root)) return "it starts with " + naming(root);
  return check_chain(&root, false);
}

}  // namespace tamzel::runtime::worker
