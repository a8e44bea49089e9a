/*
 * Walks a workflow tree depth-first in listing order. For each node it tracks the node's
 * predecessor and the stack of holders whose nested chains enclose it. walk_chain follows a
 * chain's successors in a loop and recurses only into nested chains, pushing a Holder before each
 * one and popping it after. One Place object is therefore shared and mutated across the whole
 * walk. find_task and find_step use the walk to find a node by the hash of its id, and
 * holder_place steps back out one level.
 */
#include "core/graph/place.hpp"

#include <algorithm>

namespace tamzel::graph {

namespace {

using W = WorkflowContinuation;

// Walks one chain; `place` holds the chain's holders and is reused for
// every node, so a visit costs no allocation beyond nesting.
bool walk_chain(const W* node, Place& place, const std::function<bool(const Place&)>& visit) {
  // Following successors in a loop, rather than recursing, keeps the stack depth tied to nesting,
  // not to chain length.
  for (const W* previous = nullptr; node != nullptr; previous = node, node = node->successor()) {
    place.node = node;
    place.previous = previous;
    // The node is visited before its nested chains, so it comes ahead of everything it holds. A
    // true answer stops the whole walk.
    if (visit(place)) return true;
    auto nested = [&](Holder::Kind kind, const W* chain) {
      if (!chain) return false;
      // The holder keeps the holding node's own predecessor, so holder_place can rebuild that
      // node's place without walking again.
      place.holders.push_back(Holder{kind, node, previous, chain});
      const bool stopped = walk_chain(chain, place, visit);
      // Popping restores the holder stack that this chain's nodes expect before the loop moves on
      // to the next successor.
      place.holders.pop_back();
      return stopped;
    };
    bool stopped = false;
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<N, W::Fork>) {
            for (const SharedNode& branch : n.branches) {
              if ((stopped = nested(Holder::Kind::ForkBranch, branch.get()))) return;
            }
          } else if constexpr (std::is_same_v<N, W::Branch>) {
            // Keyed chains are walked in the map's iteration order, then the default chain last. A
            // null default chain is skipped because nested answers false for it.
            for (const auto& [key, chain] : n.branches) {
              if ((stopped = nested(Holder::Kind::KeyedChain, chain.get()))) return;
            }
            stopped = nested(Holder::Kind::KeyedChain, n.default_chain.get());
          } else if constexpr (std::is_same_v<N, W::Loop>) {
            stopped = nested(Holder::Kind::LoopBody, n.body.get());
          } else if constexpr (std::is_same_v<N, W::ChildWorkflow>) {
            stopped = nested(Holder::Kind::Child, n.child.get());
          }
        },
        node->node());
    // A stop anywhere inside a nested chain stops this chain too, and so every level above it.
    if (stopped) return true;
  }
  return false;
}

}  // namespace

bool Place::in_fork_branch() const {
  return std::any_of(holders.begin(), holders.end(),
                     [](const Holder& h) { return h.kind == Holder::Kind::ForkBranch; });
}

std::optional<Place> Place::holder_place() const {
  if (holders.empty()) return std::nullopt;
  // The holders are copied and the last one is dropped. For example, holders [fork F, loop L] give
  // the place of L, with L's own predecessor and holders [F].
  Place outer{holders.back().node, holders.back().previous, holders};
  outer.holders.pop_back();
  return outer;
}

bool for_each_place(const WorkflowContinuation& root, const std::function<bool(const Place&)>& visit) {
  Place place;
  return walk_chain(&root, place, visit);
}

namespace {

// The place of the first node in listing order of a kind `accepts` whose id
// hashes to `id`.
std::optional<Place> find_place(const WorkflowContinuation& root, TaskId id, bool (*accepts)(NodeKind)) {
  std::optional<Place> found;
  for_each_place(root, [&](const Place& place) {
    // Ids are compared by hash, so when two nodes' ids hash alike, the first in listing order
    // wins.
    if (!accepts(place.node->kind()) || TaskId::from(place.node->id()) != id) return false;
    // The place is copied out because the walk keeps mutating its Place after the visit returns.
    found = place;
    return true;
  });
  return found;
}

}  // namespace

std::optional<Place> find_task(const WorkflowContinuation& root, TaskId id) {
  return find_place(root, id, [](NodeKind kind) { return kind == NodeKind::Task; });
}

std::optional<Place> find_step(const WorkflowContinuation& root, TaskId id) {
  return find_place(root, id, [](NodeKind kind) {
    // Any kind other than fork, loop and child workflow is accepted.
    return kind != NodeKind::Fork && kind != NodeKind::Loop && kind != NodeKind::ChildWorkflow;
  });
}

}  // namespace tamzel::graph
