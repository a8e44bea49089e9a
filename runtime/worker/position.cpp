#include "runtime/worker/position.hpp"

#include <algorithm>
#include <variant>

#include "core/base/try.hpp"
#include "runtime/execution/control_flow.hpp"

namespace tamzel::runtime::worker {

namespace {

using W = WorkflowContinuation;

std::optional<TaskHint> hint_of_next(const OwnedNode& next) {
  return next ? std::optional<TaskHint>(next->first_task_hint()) : std::nullopt;
}

bool has_result(const WorkflowSnapshot& snapshot, std::string_view id_text) {
  return snapshot.get_task_result(TaskId::from(id_text)) != nullptr;
}

bool at_task(const WorkflowSnapshot& snapshot, const TaskId& id) {
  const auto* state = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!state) return false;
  const auto* at = state->position.get_if<ExecutionPosition::AtTask>();
  return at && at->task_id == id;
}

// A fork whose walk did not move the position: the branches run one after
// another, then the join. Only a task inside one of the fork's own branches
// counts: the walk also passes through forks that merely lie on the way
// (one further down the join's chain, one before the completed task), and
// letting those move the position would skip their neighbours' branches
// and joins.
Result<void, RuntimeError> continue_fork(const W::Fork& fork, TaskId completed, WorkflowSnapshot& snapshot) {
  if (!at_task(snapshot, completed)) return {};
  const bool inside = std::any_of(fork.branches.begin(), fork.branches.end(),
                                  [&](const SharedNode& branch) { return branch->find_task(completed) != nullptr; });
  if (!inside) return {};
  for (const SharedNode& branch : fork.branches) {
    if (!has_result(snapshot, branch->first_task_id())) return set_position_at(*branch, snapshot);
  }
  if (fork.join_task) return set_position_at(*fork.join_task, snapshot);
  return {};
}

// The walk follows `next` links in a loop and recurses only into the chains
// a node holds, so a long sequence costs no stack.
Result<void, RuntimeError> walk(const W* node, TaskId completed, WorkflowSnapshot& snapshot) {
  for (; node != nullptr; node = node->next()) {
    switch (node->kind()) {
      case NodeKind::Task:
      case NodeKind::Delay:
      case NodeKind::AwaitSignal:
        if (TaskId::from(node->id()) == completed) {
          return node->next() ? set_position_at(*node->next(), snapshot) : Result<void, RuntimeError>();
        }
        break;
      case NodeKind::Fork: {
        const auto& fork = std::get<W::Fork>(node->node());
        for (const SharedNode& branch : fork.branches) TAMZEL_TRY(walk(branch.get(), completed, snapshot));
        TAMZEL_TRY(walk(fork.join_task.get(), completed, snapshot));
        return continue_fork(fork, completed, snapshot);
      }
      case NodeKind::Branch: {
        const auto& branch = std::get<W::Branch>(node->node());
        for (const auto& [key, chain] : branch.branches) TAMZEL_TRY(walk(chain.get(), completed, snapshot));
        TAMZEL_TRY(walk(branch.default_chain.get(), completed, snapshot));
        break;
      }
      case NodeKind::Loop:
        TAMZEL_TRY(walk(std::get<W::Loop>(node->node()).body.get(), completed, snapshot));
        break;
      case NodeKind::ChildWorkflow:
        TAMZEL_TRY(walk(std::get<W::ChildWorkflow>(node->node()).child.get(), completed, snapshot));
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
    } else if (!has_result(snapshot, node->id())) {
      // The in-memory store ends a wait by itself under the id of the
      // signal's name, where a drained event or the PostgreSQL store record
      // it under the wait's own id; either way the wait is over.
      const auto* wait = std::get_if<W::AwaitSignal>(&node->node());
      if (!wait || !has_result(snapshot, wait->signal_name)) return false;
    }
  }
  return true;
}

}  // namespace

Result<void, RuntimeError> update_position_after_task(const WorkflowContinuation& node, TaskId completed,
                                                      WorkflowSnapshot& snapshot) {
  return walk(&node, completed, snapshot);
}

Result<void, RuntimeError> set_position_at(const WorkflowContinuation& node, WorkflowSnapshot& snapshot) {
  const UtcInstant now = UtcInstant::now();
  if (const auto* delay = std::get_if<W::Delay>(&node.node())) {
    TAMZEL_TRY_ASSIGN(const UtcInstant wake_at, control_flow::compute_wake_at(delay->duration, now));
    // The value passing through the delay is the output the instance
    // reached it with.
    const SharedBytes value = or_empty(snapshot.get_last_task_output().value_or(nullptr));
    control_flow::apply_park(control_flow::DelayPark{TaskId::from(delay->id), wake_at, hint_of_next(delay->next), value},
                             snapshot, now);
    return {};
  }
  if (const auto* wait = std::get_if<W::AwaitSignal>(&node.node())) {
    control_flow::apply_park(control_flow::SignalPark{TaskId::from(wait->signal_id), wait->signal_name,
                                                      control_flow::compute_signal_timeout(wait->timeout, now),
                                                      hint_of_next(wait->next)},
                             snapshot, now);
    return {};
  }
  const TaskHint hint = node.first_task_hint();
  snapshot.update_position(ExecutionPosition::AtTask{hint.id}, now);
  snapshot.set_task_hint(hint);
  return {};
}

bool is_workflow_complete(const WorkflowContinuation& root, const WorkflowSnapshot& snapshot) {
  return chain_complete(&root, snapshot);
}

}  // namespace tamzel::runtime::worker
