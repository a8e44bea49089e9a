#pragma once
// A node together with the chains that hold it. What follows a node whose
// chain ends, and what a chain's first node receives, are decided by the
// nodes that hold the chain (a fork, a keyed branch, a loop, a child
// workflow), so every rule that reads the graph starts from a place.
#include <functional>
#include <optional>
#include <vector>

#include "core/model/hash32.hpp"
#include "core/model/workflow.hpp"

namespace tamzel::graph {

// One chain nested in a node: the node that holds it, that node's own
// predecessor in its chain, and the chain's first node.
struct Holder {
  enum class Kind : std::uint8_t { ForkBranch, KeyedChain, LoopBody, Child };
  Kind kind = Kind::ForkBranch;
  const WorkflowContinuation* node = nullptr;
  const WorkflowContinuation* previous = nullptr;
  const WorkflowContinuation* chain = nullptr;
};

struct Place {
  const WorkflowContinuation* node = nullptr;
  // The node before it in its chain (a join's is its fork); none for the
  // first node of a chain.
  const WorkflowContinuation* previous = nullptr;
  std::vector<Holder> holders;  // outermost first

  bool in_fork_branch() const;
  // The place of the node that holds this one's chain; none on the root's chain.
  std::optional<Place> holder_place() const;
};

// Calls `visit` for every node of the tree in listing order (a node, then
// its nested chains in order, then the rest of its chain) until it answers
// true; answers whether it did. The stack grows with the tree's nesting,
// never with a chain's length.
bool for_each_place(const WorkflowContinuation& root, const std::function<bool(const Place&)>& visit);

// The place of the first task node in listing order whose id hashes to `id`.
std::optional<Place> find_task(const WorkflowContinuation& root, TaskId id);

// The place of the first node in listing order whose id hashes to `id`
// among those a stored position at a task can name: the first step of a
// chain as WorkflowContinuation::first_task_hint finds it (a task, a
// delay, a signal wait or a keyed branch node, never the fork, loop or
// child workflow it looks through).
std::optional<Place> find_step(const WorkflowContinuation& root, TaskId id);

}  // namespace tamzel::graph
