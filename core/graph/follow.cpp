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

Next after_chain(Place place, WorkflowSnapshot& snapshot, UtcInstant now);

// Steps into the node at `place`.
Next enter(const Place& place, WorkflowSnapshot& snapshot, UtcInstant now) {
  if (auto reason = worker_verdict(place)) return Next::not_for_workers(std::move(*reason));
  const W& node = *place.node;
  switch (node.kind()) {
    case NodeKind::Task:
      return Next{Next::Kind::Task, &node};
    case NodeKind::Delay:
      // A wait is never in a nested chain (worker_verdict): without a node
      // after it, the workflow ends with it.
      return Next{Next::Kind::Delay, &node, node.next()};
    case NodeKind::AwaitSignal:
      return Next{Next::Kind::Signal, &node, node.next()};
    case NodeKind::Fork: {
      const auto& fork = std::get<W::Fork>(node.node());
      for (const SharedNode& branch : fork.branches) {
        if (finished_branch_result(fork, *branch, snapshot)) continue;
        Place head{branch.get(), nullptr, place.holders};
        head.holders.push_back(Holder{Holder::Kind::ForkBranch, &node, place.previous, branch.get()});
        return enter(head, snapshot, now);
      }
      if (fork.join_task) return enter(Place{fork.join_task.get(), &node, place.holders}, snapshot, now);
      Place end = place;
      return after_chain(std::move(end), snapshot, now);
    }
    case NodeKind::Branch:
    case NodeKind::Loop:
    case NodeKind::ChildWorkflow:
      break;
  }
  return Next::not_for_workers(holding(node));
}

// What follows the chain whose last node is at `place`, once it has ended
// with the snapshot's last output.
Next after_chain(Place place, WorkflowSnapshot& snapshot, UtcInstant now) {
  while (!place.holders.empty()) {
    const Holder holder = place.holders.back();
    if (holder.kind != Holder::Kind::ForkBranch) return Next::not_for_workers(holding(*holder.node));
    const auto& fork = std::get<W::Fork>(holder.node->node());
    record_branch_result(fork, *holder.chain, or_empty(snapshot.get_last_task_output().value_or(nullptr)), snapshot,
                         now);
    Place fork_place = *place.holder_place();
    for (const SharedNode& branch : fork.branches) {
      if (finished_branch_result(fork, *branch, snapshot)) continue;
      Place head{branch.get(), nullptr, place.holders};
      head.holders.back().chain = branch.get();
      return enter(head, snapshot, now);
    }
    if (fork.join_task) return enter(Place{fork.join_task.get(), holder.node, fork_place.holders}, snapshot, now);
    place = std::move(fork_place);
  }
  return Next{Next::Kind::End};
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
  return after_chain(std::move(*place), snapshot, now);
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
