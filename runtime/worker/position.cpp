#include "runtime/worker/position.hpp"

#include <algorithm>
#include <variant>

#include "core/base/try.hpp"
#include "core/graph/waits.hpp"
#include "runtime/execution/control_flow.hpp"
#include "core/graph/fork.hpp"

namespace tamzel::runtime::worker {

namespace {

using W = WorkflowContinuation;

bool has_result(const WorkflowSnapshot& snapshot, std::string_view id_text) {
  return snapshot.get_task_result(TaskId::from(id_text)) != nullptr;
}

bool at_task(const WorkflowSnapshot& snapshot, const TaskId& id) {
  const auto* state = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!state) return false;
  const auto* at = state->position.get_if<ExecutionPosition::AtTask>();
  return at && at->task_id == id;
}

// What follows the end of the chain being walked. A delay or signal wait
// that ends its own chain parks with the first task of this as its next
// task: without one, the store takes the park for the end of the workflow
// and completes the instance when the time comes, and whatever follows an
// enclosing child workflow or fork would never run.
struct ChainEnd {
  enum class Kind {
    WorkflowEnd,  // the root's chain: nothing follows
    Enter,        // the node after an enclosing child workflow
    Fork,         // the rest of an enclosing fork: its next branch, or its join
    Stuck,        // a loop body or keyed chain, which the worker never leaves
  };
  Kind kind = Kind::WorkflowEnd;
  const W* node = nullptr;
  const W::Fork* fork = nullptr;
  const ChainEnd* outer = nullptr;  // what follows the fork itself
};

// The node to enter once the chain ends, or none at the workflow's end.
// False when the worker cannot carry on past the chain's end.
bool node_after_chain(const ChainEnd& end, const WorkflowSnapshot& snapshot, const W*& out) {
  switch (end.kind) {
    case ChainEnd::Kind::WorkflowEnd:
      out = nullptr;
      return true;
    case ChainEnd::Kind::Enter:
      out = end.node;
      return true;
    case ChainEnd::Kind::Fork:
      for (const SharedNode& branch : end.fork->branches) {
        if (!graph::finished_branch_result(*end.fork, *branch, snapshot)) {
          out = branch.get();
          return true;
        }
      }
      if (end.fork->join_task) {
        out = end.fork->join_task.get();
        return true;
      }
      return node_after_chain(*end.outer, snapshot, out);
    case ChainEnd::Kind::Stuck:
      return false;
  }
  return false;
}

// The end of a child workflow's chain: the node after the child, or, for a
// child that ends its own chain, whatever follows that.
ChainEnd child_end(const W& child_node, const ChainEnd& outer) {
  if (child_node.next()) return ChainEnd{ChainEnd::Kind::Enter, child_node.next()};
  return outer;
}

Result<void, RuntimeError> enter(const WorkflowContinuation& node, WorkflowSnapshot& snapshot, const ChainEnd& end);

// A fork whose walk did not move the position: the branches run one after
// another, then the join. Only a task inside one of the fork's own branches
// counts: the walk also passes through forks that merely lie on the way
// (one further down the join's chain, one before the completed task), and
// letting those move the position would skip their neighbours' branches
// and joins. A branch whose last node just completed gets its branch record
// (the durable walk's rule), and only a recorded branch counts as done.
Result<void, RuntimeError> continue_fork(const W::Fork& fork, TaskId completed, WorkflowSnapshot& snapshot,
                                         const ChainEnd& fork_end) {
  if (!at_task(snapshot, completed)) return {};
  const auto holder = std::find_if(fork.branches.begin(), fork.branches.end(),
                                   [&](const SharedNode& branch) { return branch->find_task(completed) != nullptr; });
  if (holder == fork.branches.end()) return {};
  const W& branch_done = **holder;
  const W* tail = &branch_done;
  while (tail->successor()) tail = tail->successor();
  if (TaskId::from(tail->id()) == completed) {
    graph::record_branch_result(fork, branch_done,
                               or_empty(snapshot.get_task_result_bytes(completed).value_or(nullptr)), snapshot,
                               UtcInstant::now());
  }
  const ChainEnd branch_end{ChainEnd::Kind::Fork, nullptr, &fork, &fork_end};
  for (const SharedNode& branch : fork.branches) {
    if (!graph::finished_branch_result(fork, *branch, snapshot)) return enter(*branch, snapshot, branch_end);
  }
  if (fork.join_task) return enter(*fork.join_task, snapshot, fork_end);
  return {};
}

// The walk follows `next` links in a loop and recurses only into the chains
// a node holds, so a long sequence costs no stack.
Result<void, RuntimeError> walk(const W* node, TaskId completed, WorkflowSnapshot& snapshot, const ChainEnd& end) {
  const ChainEnd stuck{ChainEnd::Kind::Stuck};
  for (; node != nullptr; node = node->next()) {
    switch (node->kind()) {
      case NodeKind::Task:
      case NodeKind::Delay:
      case NodeKind::AwaitSignal:
        if (TaskId::from(node->id()) == completed) {
          return node->next() ? enter(*node->next(), snapshot, end) : Result<void, RuntimeError>();
        }
        break;
      case NodeKind::Fork: {
        const auto& fork = std::get<W::Fork>(node->node());
        const ChainEnd branch_end{ChainEnd::Kind::Fork, nullptr, &fork, &end};
        for (const SharedNode& branch : fork.branches) TAMZEL_TRY(walk(branch.get(), completed, snapshot, branch_end));
        TAMZEL_TRY(walk(fork.join_task.get(), completed, snapshot, end));
        return continue_fork(fork, completed, snapshot, end);
      }
      case NodeKind::Branch: {
        const auto& branch = std::get<W::Branch>(node->node());
        for (const auto& [key, chain] : branch.branches) TAMZEL_TRY(walk(chain.get(), completed, snapshot, stuck));
        TAMZEL_TRY(walk(branch.default_chain.get(), completed, snapshot, stuck));
        break;
      }
      case NodeKind::Loop:
        TAMZEL_TRY(walk(std::get<W::Loop>(node->node()).body.get(), completed, snapshot, stuck));
        break;
      case NodeKind::ChildWorkflow:
        TAMZEL_TRY(walk(std::get<W::ChildWorkflow>(node->node()).child.get(), completed, snapshot,
                        child_end(*node, end)));
        break;
    }
  }
  return {};
}

bool chain_complete(const W* node, const WorkflowSnapshot& snapshot) {
  for (; node != nullptr; node = node->successor()) {
    if (const auto* fork = std::get_if<W::Fork>(&node->node())) {
      for (const SharedNode& branch : fork->branches) {
        if (!chain_complete(branch.get(), snapshot)) return false;
      }
    } else if (const auto* child = std::get_if<W::ChildWorkflow>(&node->node())) {
      // The worker records no result for the child node itself.
      if (!has_result(snapshot, node->id()) && !chain_complete(child->child.get(), snapshot)) return false;
    } else if (const auto* wait = std::get_if<W::AwaitSignal>(&node->node())) {
      // Over only once the walks would pass it. A result under the signal's
      // name says nothing about the wait: a task may bear that name.
      if (!graph::received_signal(*wait, snapshot)) return false;
    } else if (!has_result(snapshot, node->id())) {
      return false;
    }
  }
  return true;
}

}  // namespace

Result<void, RuntimeError> update_position_after_task(const WorkflowContinuation& node, TaskId completed,
                                                      WorkflowSnapshot& snapshot) {
  return walk(&node, completed, snapshot, ChainEnd{});
}

namespace {

// The hint of the node after a park: its own next node, else what follows
// its chain. False when the worker could not carry on after the park.
bool hint_after_park(const OwnedNode& next, const ChainEnd& end, const WorkflowSnapshot& snapshot,
                     std::optional<TaskHint>& hint) {
  const W* after = next.get();
  if (!after && !node_after_chain(end, snapshot, after)) return false;
  hint = after ? std::optional<TaskHint>(after->first_task_hint()) : std::nullopt;
  return true;
}

Result<void, RuntimeError> enter(const WorkflowContinuation& node, WorkflowSnapshot& snapshot, const ChainEnd& end) {
  const UtcInstant now = UtcInstant::now();
  if (const auto* delay = std::get_if<W::Delay>(&node.node())) {
    std::optional<TaskHint> next;
    // A park the worker could not carry on from stays unentered: the
    // instance remains at its last task, as at the end of a loop body.
    if (!hint_after_park(delay->next, end, snapshot, next)) return {};
    TAMZEL_TRY_ASSIGN(const UtcInstant wake_at, control_flow::compute_wake_at(delay->duration, now));
    // The value passing through the delay is the output the instance
    // reached it with.
    const SharedBytes value = or_empty(snapshot.get_last_task_output().value_or(nullptr));
    control_flow::apply_park(control_flow::DelayPark{TaskId::from(delay->id), wake_at, std::move(next), value},
                             snapshot, now);
    return {};
  }
  if (const auto* wait = std::get_if<W::AwaitSignal>(&node.node())) {
    std::optional<TaskHint> next;
    if (!hint_after_park(wait->next, end, snapshot, next)) return {};
    control_flow::apply_park(control_flow::SignalPark{TaskId::from(wait->signal_id), wait->signal_name,
                                                      control_flow::compute_signal_timeout(wait->timeout, now),
                                                      std::move(next)},
                             snapshot, now);
    return {};
  }
  const TaskHint hint = node.first_task_hint();
  snapshot.update_position(ExecutionPosition::AtTask{hint.id}, now);
  snapshot.set_task_hint(hint);
  return {};
}

}  // namespace

Result<void, RuntimeError> set_position_at(const WorkflowContinuation& node, WorkflowSnapshot& snapshot) {
  return enter(node, snapshot, ChainEnd{});
}

bool is_workflow_complete(const WorkflowContinuation& root, const WorkflowSnapshot& snapshot) {
  return chain_complete(&root, snapshot);
}

namespace {

// Where a task stands in the tree: the fork whose branch it heads or whose
// join it is, and the node the walk passed last before that fork.
struct Place {
  const W::Fork* fork = nullptr;
  bool is_join = false;
  const W* before_fork = nullptr;  // none: the fork comes first
};

bool locate(const W* node, const W* before, TaskId task, Place& place) {
  for (; node != nullptr; before = node, node = node->successor()) {
    const auto* fork = std::get_if<W::Fork>(&node->node());
    if (!fork) continue;
    for (const SharedNode& branch : fork->branches) {
      if (branch->kind() == NodeKind::Task && TaskId::from(branch->id()) == task) {
        place = Place{fork, false, before};
        return true;
      }
      if (locate(branch->successor(), branch.get(), task, place)) return true;
    }
    if (fork->join_task && TaskId::from(fork->join_task->id()) == task) {
      place = Place{fork, true, before};
      return true;
    }
  }
  return false;
}

}  // namespace

Result<std::optional<SharedBytes>, RuntimeError> task_input(const WorkflowContinuation& root, TaskId task,
                                                            const WorkflowSnapshot& snapshot) {
  using Answer = Result<std::optional<SharedBytes>, RuntimeError>;
  const auto* state = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!state) return Answer(std::nullopt);
  Place place;
  if (locate(&root, nullptr, task, place)) {
    if (place.is_join) {
      // The join form of the in-process engine: every branch's output under
      // its branch id, in branch order.
      std::optional<std::vector<graph::BranchOutput>> branches = graph::collect_cached_branches(*place.fork, snapshot);
      if (!branches) return Answer(std::nullopt);
      TAMZEL_TRY_ASSIGN(graph::JoinStep step, graph::resolve_join(place.fork->join_task.get(), *branches));
      return Answer(std::optional<SharedBytes>(step.value));
    }
    // Every branch starts from what the fork itself was given.
    if (!place.before_fork) return Answer(snapshot.initial_input);
    return Answer(snapshot.get_task_result_bytes(TaskId::from(place.before_fork->id())));
  }
  if (state->completed_tasks.empty()) return Answer(snapshot.initial_input);
  return Answer(snapshot.get_last_task_output());
}

}  // namespace tamzel::runtime::worker
