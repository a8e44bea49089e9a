#include "core/graph/follow.hpp"

#include "core/base/try.hpp"
#include "core/graph/fork.hpp"

namespace tamzel::graph {

namespace {

using W = WorkflowContinuation;

bool is_wait(const W& node) { return node.kind() == NodeKind::Delay || node.kind() == NodeKind::AwaitSignal; }

std::string naming(const W& node) {
  return "a " + std::string(node_kind_text(node.kind())) + " node '" + node.id() + "'";
}

std::string holding(const W& node) { return "it holds " + naming(node); }

Next after_chain(const Place& place, WorkflowSnapshot& snapshot, UtcInstant now);

// Steps into the node at `place`.
Next enter(const Place& place, WorkflowSnapshot& snapshot, UtcInstant now);

// A fork goes on with its first branch that has no record yet, then with
// its join, then with whatever follows its own chain.
Next go_on_with_fork(const Place& fork_place, WorkflowSnapshot& snapshot, UtcInstant now) {
  const auto& fork = std::get<W::Fork>(fork_place.node->node());
  for (const SharedNode& branch : fork.branches) {
    if (finished_branch_result(fork, *branch, snapshot)) continue;
    Place head{branch.get(), nullptr, fork_place.holders};
    head.holders.push_back(Holder{Holder::Kind::ForkBranch, fork_place.node, fork_place.previous, branch.get()});
    return enter(head, snapshot, now);
  }
  if (fork.join_task) return enter(Place{fork.join_task.get(), fork_place.node, fork_place.holders}, snapshot, now);
  return after_chain(fork_place, snapshot, now);
}

Next enter(const Place& place, WorkflowSnapshot& snapshot, UtcInstant now) {
  if (auto reason = worker_verdict(place)) return Next::not_for_workers(std::move(*reason));
  const W& node = *place.node;
  switch (node.kind()) {
    case NodeKind::Task:
      return Next{Next::Kind::Task, &node, nullptr, {}};
    case NodeKind::Delay:
      // A wait is never in a nested chain (worker_verdict): without a node
      // after it, the workflow ends with it.
      return Next{Next::Kind::Delay, &node, node.next(), {}};
    case NodeKind::AwaitSignal:
      return Next{Next::Kind::Signal, &node, node.next(), {}};
    case NodeKind::Fork:
      return go_on_with_fork(place, snapshot, now);
    case NodeKind::Branch:
    case NodeKind::Loop:
    case NodeKind::ChildWorkflow:
      break;
  }
  return Next::not_for_workers(holding(node));
}

// What follows the chain whose last node is at `place`, once it has ended
// with the snapshot's last output: a fork branch gets its record and its
// fork goes on; the root's chain ends the workflow.
Next after_chain(const Place& place, WorkflowSnapshot& snapshot, UtcInstant now) {
  if (place.holders.empty()) return Next{};
  const Holder& holder = place.holders.back();
  if (holder.kind != Holder::Kind::ForkBranch) return Next::not_for_workers(holding(*holder.node));
  record_branch_result(std::get<W::Fork>(holder.node->node()), *holder.chain,
                       or_empty(snapshot.get_last_task_output().value_or(nullptr)), snapshot, now);
  return go_on_with_fork(*place.holder_place(), snapshot, now);
}

// The value a node at `place` is handed.
Result<std::optional<SharedBytes>, WorkflowError> input_at(const Place& place, const WorkflowSnapshot& snapshot) {
  using Answer = Result<std::optional<SharedBytes>, WorkflowError>;
  if (const W* previous = place.previous) {
    if (const auto* fork = std::get_if<W::Fork>(&previous->node())) {
      std::optional<std::vector<BranchOutput>> branches = collect_cached_branches(*fork, snapshot);
      if (!branches) return Answer(std::nullopt);
      TAMZEL_TRY_ASSIGN(JoinStep step, resolve_join(fork->join_task.get(), *branches));
      return Answer(std::optional<SharedBytes>(step.value));
    }
    return Answer(snapshot.get_task_result_bytes(TaskId::from(previous->id())));
  }
  const std::optional<Place> outer = place.holder_place();
  if (!outer) return Answer(snapshot.initial_input);
  if (place.holders.back().kind == Holder::Kind::LoopBody) return Answer(std::nullopt);
  return input_at(*outer, snapshot);
}

}  // namespace

std::optional<std::string> worker_verdict(const Place& place) {
  const W& node = *place.node;
  switch (node.kind()) {
    case NodeKind::Branch:
    case NodeKind::Loop:
    case NodeKind::ChildWorkflow:
      return holding(node);
    case NodeKind::Delay:
    case NodeKind::AwaitSignal:
      // An instance starts at its first node's task, and the store moves a
      // finished wait on to the task after it: a wait in either place would
      // be run as a task.
      if (!place.previous && place.holders.empty()) return "it starts with " + naming(node);
      // Parking in the middle of a fork needs the fork's own park, which
      // only the durable walk resumes.
      if (place.in_fork_branch()) return "a fork branch holds " + naming(node);
      if (place.previous && is_wait(*place.previous)) return "it has " + naming(node) + " right after another wait";
      return std::nullopt;
    case NodeKind::Task:
    case NodeKind::Fork:
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> not_for_workers(const WorkflowContinuation& root) {
  std::optional<std::string> reason;
  for_each_place(root, [&](const Place& place) {
    reason = worker_verdict(place);
    return reason.has_value();
  });
  return reason;
}

Next after_task(const WorkflowContinuation& root, TaskId done, WorkflowSnapshot& snapshot, UtcInstant now) {
  std::optional<Place> place = find_task(root, done);
  if (!place) return Next::not_for_workers("it has no task " + done.to_hex());
  if (const W* next = place->node->next()) return enter(Place{next, place->node, place->holders}, snapshot, now);
  return after_chain(*place, snapshot, now);
}

Next at_stored_task(const WorkflowContinuation& root, TaskId at, WorkflowSnapshot& snapshot, UtcInstant now) {
  std::optional<Place> place = find_step(root, at);
  if (!place) return Next::not_for_workers("it has no node " + at.to_hex());
  return enter(*place, snapshot, now);
}

Result<std::optional<SharedBytes>, WorkflowError> input_of(const WorkflowContinuation& root, TaskId task,
                                                           const WorkflowSnapshot& snapshot) {
  using Answer = Result<std::optional<SharedBytes>, WorkflowError>;
  if (!snapshot.state.get_if<WorkflowSnapshotState::InProgress>()) return Answer(std::nullopt);
  std::optional<Place> place = find_task(root, task);
  if (!place) return Answer(std::nullopt);
  return input_at(*place, snapshot);
}

}  // namespace tamzel::graph
