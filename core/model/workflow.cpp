#include "core/model/workflow.hpp"

#include "core/model/chain_link.hpp"
#include "core/model/node_iter.hpp"

namespace tamzel {

std::string_view on_max_text(OnMaxPolicy policy) {
  return policy == OnMaxPolicy::ExitWithLast ? "exit_with_last" : "fail";
}

std::optional<OnMaxPolicy> on_max_from_text(std::string_view text) {
  if (text == "fail") return OnMaxPolicy::Fail;
  if (text == "exit_with_last") return OnMaxPolicy::ExitWithLast;
  return std::nullopt;
}

std::string_view node_kind_text(NodeKind kind) {
  switch (kind) {
    case NodeKind::Task: return "task";
    case NodeKind::Fork: return "fork";
    case NodeKind::Delay: return "delay";
    case NodeKind::AwaitSignal: return "await_signal";
    case NodeKind::Branch: return "branch";
    case NodeKind::Loop: return "loop";
    case NodeKind::ChildWorkflow: return "child_workflow";
  }
  return {};
}

WorkflowContinuation::~WorkflowContinuation() {
  // Every node was allocated non-const (see Key), so detaching the successor
  // of one that is about to go is sound.
  detail::unlink_chain(std::move(*detail::successor_link(node_)), [](const WorkflowContinuation& n) -> Node& {
    return const_cast<WorkflowContinuation&>(n).node_;
  });
}

const std::string& WorkflowContinuation::id() const {
  return std::visit(
      [](const auto& n) -> const std::string& {
        if constexpr (requires { n.signal_id; }) {
          return n.signal_id;
        } else {
          return n.id;
        }
      },
      node_);
}

const WorkflowContinuation* WorkflowContinuation::next() const {
  return std::visit(
      [](const auto& n) -> const WorkflowContinuation* {
        if constexpr (requires { n.next; }) {
          return n.next.get();
        } else {
          return nullptr;
        }
      },
      node_);
}

const WorkflowContinuation* WorkflowContinuation::successor() const {
  return detail::successor_link(node_)->get();
}

namespace {

// Follows forks to their first branch, loops to their body and child
// workflows to their child until a node that answers for itself; nullptr
// for a fork without branches.
const WorkflowContinuation* first_step(const WorkflowContinuation& start) {
  const WorkflowContinuation* node = &start;
  while (node) {
    const auto& n = node->node();
    if (const auto* fork = std::get_if<WorkflowContinuation::Fork>(&n)) {
      node = fork->branches.empty() ? nullptr : fork->branches.front().get();
    } else if (const auto* loop = std::get_if<WorkflowContinuation::Loop>(&n)) {
      node = loop->body.get();
    } else if (const auto* child = std::get_if<WorkflowContinuation::ChildWorkflow>(&n)) {
      node = child->child.get();
    } else {
      return node;
    }
  }
  return nullptr;
}

}  // namespace

std::string_view WorkflowContinuation::first_task_id() const {
  const auto* first = first_step(*this);
  return first ? std::string_view(first->id()) : std::string_view("unknown");
}

std::optional<std::uint8_t> WorkflowContinuation::first_task_priority() const {
  const auto* first = first_step(*this);
  const auto* task = first ? first->as_task() : nullptr;
  return task ? task->priority : std::nullopt;
}

std::vector<std::string> WorkflowContinuation::first_task_tags() const {
  const auto* first = first_step(*this);
  const auto* task = first ? first->as_task() : nullptr;
  return task ? task->tags : std::vector<std::string>{};
}

TaskHint WorkflowContinuation::first_task_hint() const {
  return TaskHint{TaskId::from(first_task_id()), first_task_priority(), first_task_tags()};
}

const WorkflowContinuation::Task* WorkflowContinuation::find_task(const TaskId& id) const {
  // The listing walk visits nodes in exactly the tree order searches use.
  NodeIter it(*this);
  while (auto entry = it.next()) {
    const auto* task = entry->node->as_task();
    if (task && TaskId::from(task->id) == id) return task;
  }
  return nullptr;
}

TaskMetadata WorkflowContinuation::build_task_metadata(const TaskId& id) const {
  const Task* task = find_task(id);
  return task ? task_metadata(*task) : TaskMetadata{};
}

TaskMetadata WorkflowContinuation::task_metadata(const Task& task) {
  TaskMetadata meta;
  meta.timeout = task.timeout;
  meta.retries = task.retry_policy;
  meta.version = task.version;
  meta.tags = task.tags;
  // A tree not made by the builder may hold any byte; only 1..5 is a priority.
  if (task.priority && *task.priority <= 5) meta.priority = task.priority;
  return meta;
}

}  // namespace tamzel
