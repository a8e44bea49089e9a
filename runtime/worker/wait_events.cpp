/*
 * Indexes the delay and signal-wait nodes of a workflow tree and writes the log events for parking
 * at those waits and moving on from them. WaitNodes walks the tree once and maps each wait's
 * TaskId to its node. log_parked reads the position in a saved snapshot. log_moved_on checks that
 * the claimed snapshot's last completed task is a wait whose successor begins with the claimed
 * task, then reports how that wait ended.
 */
#include "runtime/worker/wait_events.hpp"

#include <vector>

#include "core/log/log.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using InProgress = WorkflowSnapshotState::InProgress;

// A signal wait with no timeout has no wake time, so the event shows "none".
std::string wake_text(const std::optional<UtcInstant>& at) { return at ? at->display() : "none"; }

}  // namespace

// Without recursion: a long chain is walked node by node. Only the waits'
// ids are hashed.
WaitNodes::WaitNodes(const WorkflowContinuation& root) {
  // An explicit stack replaces recursion; the visiting order does not matter because the result is
  // a map.
  std::vector<const WorkflowContinuation*> pending{&root};
  auto push = [&](const WorkflowContinuation* node) {
    if (node) pending.push_back(node);
  };
  while (!pending.empty()) {
    const WorkflowContinuation* node = pending.back();
    pending.pop_back();
    if (node->kind() == NodeKind::Delay || node->kind() == NodeKind::AwaitSignal) {
      // emplace does not overwrite, so if two wait nodes share an id, the first one popped is
      // kept.
      waits_.emplace(TaskId::from(node->id()), node);
    }
    std::visit(
        [&](const auto& n) {
          using N = std::decay_t<decltype(n)>;
          // Fork, Branch, Loop and ChildWorkflow push every child chain plus their continuation;
          // null links are skipped by push.
          if constexpr (std::is_same_v<N, WorkflowContinuation::Fork>) {
            for (const SharedNode& branch : n.branches) push(branch.get());
            push(n.join_task.get());
          } else if constexpr (std::is_same_v<N, WorkflowContinuation::Branch>) {
            for (const auto& [key, chain] : n.branches) push(chain.get());
            push(n.default_chain.get());
            push(n.next.get());
          } else if constexpr (std::is_same_v<N, WorkflowContinuation::Loop>) {
            push(n.body.get());
            push(n.next.get());
          } else if constexpr (std::is_same_v<N, WorkflowContinuation::ChildWorkflow>) {
            push(n.child.get());
            push(n.next.get());
          } else {
            // Every other node alternative is reached only through its next link.
            push(n.next.get());
          }
        },
        node->node());
  }
}

const WorkflowContinuation* WaitNodes::find(const TaskId& id) const {
  const auto found = waits_.find(id);
  return found == waits_.end() ? nullptr : found->second;
}

void log_parked(std::string_view instance_id, const TaskIndex& index, const WorkflowSnapshot& saved) {
  const auto* state = saved.state.get_if<InProgress>();
  // Only an in-progress instance can be parked; finished or other states log nothing.
  if (!state) return;
  if (const auto* delay = state->position.get_if<ExecutionPosition::AtDelay>()) {
    TZ_EVENT(Level::Info, kLogTarget, "instance parked at delay", {"instance_id", instance_id},
             {"node_id", node_id_of(index, delay->delay_id)}, {"delay_id", delay->delay_id.to_hex()},
             {"wake_at", delay->wake_at.display()});
  } else if (const auto* wait = state->position.get_if<ExecutionPosition::AtSignal>()) {
    TZ_EVENT(Level::Info, kLogTarget, "instance parked at signal", {"instance_id", instance_id},
             {"node_id", node_id_of(index, wait->signal_id)}, {"signal_id", wait->signal_id.to_hex()},
             {"signal_name", wait->signal_name}, {"wake_at", wake_text(wait->wake_at)});
  }
}

void log_moved_on(const WaitNodes& waits, const TaskIndex& index, std::string_view instance_id, const TaskId& task,
                  const WorkflowSnapshot& claimed) {
  const auto* state = claimed.state.get_if<InProgress>();
  // A retry, or a task taken up again after a lapsed claim, was reported
  // when the instance first got there.
  if (!state || !state->last_completed_task_id || *state->last_completed_task_id == task ||
      claimed.get_retry_state(task) != nullptr) {
    return;
  }
  const TaskId& before = *state->last_completed_task_id;
  const WorkflowContinuation* wait = waits.find(before);
  const auto current = index.find(task);
  // The previous task was not a delay or a signal wait, or this workflow's index does not know the
  // task.
  if (!wait || current == index.end()) return;
  // The wait must lead to this task, not merely have finished last.
  const WorkflowContinuation* after = wait->successor();
  if (!after || after->first_task_id() != *current->second.id) return;

  const std::string& node_id = wait->id();
  const std::string& next = *current->second.id;
  if (wait->kind() == NodeKind::Delay) {
    TZ_EVENT(Level::Info, kLogTarget, "delay expired, instance moved on", {"instance_id", instance_id},
             {"node_id", node_id}, {"delay_id", before.to_hex()}, {"next_node_id", next});
    return;
  }
  // WaitNodes holds only Delay and AwaitSignal nodes, and Delay returned above, so this node holds
  // the AwaitSignal alternative.
  const auto& signal = std::get<WorkflowContinuation::AwaitSignal>(wait->node());
  // A timed-out wait hands on no bytes at all; a sent payload is never empty.
  const std::optional<SharedBytes> payload = claimed.get_task_result_bytes(before);
  // Received only when a result exists, its pointer is non-null and its bytes are non-empty. A
  // missing result, a null pointer or zero bytes all count as a timeout.
  if (payload && *payload && !(*payload)->empty()) {
    TZ_EVENT(Level::Info, kLogTarget, "signal received, instance moved on", {"instance_id", instance_id},
             {"node_id", node_id}, {"signal_id", before.to_hex()}, {"signal_name", signal.signal_name},
             {"next_node_id", next});
  } else {
    TZ_EVENT(Level::Info, kLogTarget, "signal timed out, instance moved on with empty payload",
             {"instance_id", instance_id}, {"node_id", node_id}, {"signal_id", before.to_hex()},
             {"signal_name", signal.signal_name}, {"next_node_id", next});
  }
}

}  // namespace tamzel::runtime::worker
