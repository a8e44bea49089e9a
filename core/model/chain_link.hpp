#pragma once
// Both tree forms continue a chain through `next`, except a fork, whose
// chain goes on through its join task. One accessor serves both forms and
// every reader that follows chains in a loop instead of by recursion.
#include <variant>

namespace tamzel::detail {

// Pointer to the node's successor link (the owning pointer itself).
template <class NodeVariant>
auto* successor_link(NodeVariant& node) {
  return std::visit(
      [](auto& n) {
        if constexpr (requires { n.next; }) {
          return &n.next;
        } else {
          return &n.join_task;
        }
      },
      node);
}

// Destroys the chain hanging from `link` one node at a time: each node's own
// successor is detached before it goes, so no destructor recurses along the
// chain. `mutable_node` gives write access to a node's variant.
template <class Link, class MutableNode>
void unlink_chain(Link link, MutableNode mutable_node) {
  while (link) {
    Link after = std::move(*successor_link(mutable_node(*link)));
    link = std::move(after);
  }
}

}  // namespace tamzel::detail
