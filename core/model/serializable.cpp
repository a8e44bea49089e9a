/*
 * Converts a WorkflowContinuation tree into the plain SerializableContinuation form, with
 * durations turned into whole milliseconds, and lists the ids of the copy. copy_piece converts one
 * node and recurses only into the chains it nests, through copy_chain. copy_chain walks a
 * successor chain in a loop, filling each new node's successor link in place. collect_ids likewise
 * follows successors iteratively, so call depth grows with nesting, not with chain length.
 */
#include "core/model/serializable.hpp"

#include "core/model/chain_link.hpp"

namespace tamzel {

namespace {

using SC = SerializableContinuation;
using WC = WorkflowContinuation;

// An absent duration stays absent rather than becoming 0 ms.
std::optional<u128> millis(const std::optional<Duration>& d) {
  if (!d) return std::nullopt;
  return d->as_millis();
}

// Declared ahead because copy_piece and copy_chain call each other for nested chains.
SC::Boxed copy_chain(const WC* node);

// One node with everything it nests, but without its successor: chains are
// copied in a loop so a long sequence does not nest calls.
SC copy_piece(const WC& node) {
  return std::visit(
      [](const auto& n) -> SC {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, WC::Task>) {
          // The trailing {} leaves the successor empty; copy_chain or to_serializable fills it
          // afterwards. A fork's join task is left empty the same way.
          return SC(SC::Task{n.id, millis(n.timeout), n.retry_policy, n.version, n.tags, n.priority, {}});
        } else if constexpr (std::is_same_v<T, WC::Fork>) {
          SC::Fork fork{n.id, {}, {}};
          fork.branches.reserve(n.branches.size());
          for (const auto& branch : n.branches) fork.branches.push_back(copy_chain(branch.get()));
          return SC(std::move(fork));
        } else if constexpr (std::is_same_v<T, WC::Delay>) {
          return SC(SC::Delay{n.id, n.duration.as_millis(), {}});
        } else if constexpr (std::is_same_v<T, WC::AwaitSignal>) {
          return SC(SC::AwaitSignal{n.signal_id, n.signal_name, millis(n.timeout), {}});
        } else if constexpr (std::is_same_v<T, WC::Branch>) {
          SC::Branch branch{n.id, {}, copy_chain(n.default_chain.get()), {}};
          for (const auto& [key, chain] : n.branches) branch.branches.emplace(key, copy_chain(chain.get()));
          return SC(std::move(branch));
        } else if constexpr (std::is_same_v<T, WC::Loop>) {
          return SC(SC::Loop{n.id, copy_chain(n.body.get()), n.max_iterations, n.on_max, {}});
        } else {
          return SC(SC::ChildWorkflow{n.id, copy_chain(n.child.get()), {}});
        }
      },
      node.node());
}

SC::Boxed copy_chain(const WC* node) {
  SC::Boxed head;
  // slot always points at the empty link the next copy goes into: head first, then each copy's
  // successor link. A null node gives an empty chain.
  SC::Boxed* slot = &head;
  for (; node; node = node->successor()) {
    *slot = std::make_unique<SC>(copy_piece(*node));
    // For a fork this link is its join task, so a chain continuing after a fork is copied into
    // join_task.
    slot = detail::successor_link((*slot)->node());
  }
  return head;
}

void collect_ids(const SC* node, std::vector<std::string_view>& out) {
  // Successors are walked by this loop; only nested chains recurse.
  for (; node; node = node->successor()) {
    std::visit(
        [&](const auto& n) {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, SC::AwaitSignal>) {
            out.push_back(n.signal_id);
          } else {
            out.push_back(n.id);
          }
          if constexpr (std::is_same_v<T, SC::Fork>) {
            for (const auto& branch : n.branches) collect_ids(branch.get(), out);
          } else if constexpr (std::is_same_v<T, SC::Branch>) {
            for (const auto& [key, chain] : n.branches) collect_ids(chain.get(), out);
            collect_ids(n.default_chain.get(), out);
          } else if constexpr (std::is_same_v<T, SC::Loop>) {
            collect_ids(n.body.get(), out);
          } else if constexpr (std::is_same_v<T, SC::ChildWorkflow>) {
            collect_ids(n.child.get(), out);
          }
        },
        node->node());
  }
}

}  // namespace

const SerializableContinuation* SerializableContinuation::successor() const {
  return detail::successor_link(node_)->get();
}

SerializableContinuation::~SerializableContinuation() {
  // Moves this node's successor chain out of its link and hands it to unlink_chain, with a way to
  // reach each node's variant.
  detail::unlink_chain(std::move(*detail::successor_link(node_)),
                       [](SerializableContinuation& n) -> Node& { return n.node_; });
}

SerializableContinuation WorkflowContinuation::to_serializable() const {
  // copy_chain returns a boxed chain, so the root is built by value with copy_piece and only its
  // successor chain is boxed.
  SC root = copy_piece(*this);
  *detail::successor_link(root.node()) = copy_chain(successor());
  return root;
}

std::vector<std::string_view> SerializableContinuation::task_ids() const {
  // The views point into this tree's strings and are valid only while the tree lives unchanged.
  std::vector<std::string_view> ids;
  collect_ids(this, ids);
  return ids;
}

}  // namespace tamzel
