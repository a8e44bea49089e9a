#pragma once
// The workflow definition: an immutable tree built once by the builder and
// then shared read-only by everything that runs or inspects the workflow.
// The root and the parts reached from several places (fork branches, child
// trees) are reference counted; every other link is owned by its parent.
// Nothing in a built tree changes afterwards, so any thread may read it
// without locks.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/hash32.hpp"
#include "core/model/task.hpp"
#include "core/model/task_hint.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

// What a loop does once it has run max_iterations times without finishing.
enum class OnMaxPolicy : std::uint8_t { Fail = 0, ExitWithLast = 1 };

// "fail" / "exit_with_last".
std::string_view on_max_text(OnMaxPolicy policy);
// The exact, case-sensitive inverse of on_max_text.
std::optional<OnMaxPolicy> on_max_from_text(std::string_view text);

// The seven node kinds; the value is the node-kind code used by listings and
// the index of the matching alternative in every node variant.
enum class NodeKind : std::uint8_t {
  Task = 0,
  Fork = 1,
  Delay = 2,
  AwaitSignal = 3,
  Branch = 4,
  Loop = 5,
  ChildWorkflow = 6,
};

// "task", "fork", "delay", "await_signal", "branch", "loop", "child_workflow".
std::string_view node_kind_text(NodeKind kind);

class WorkflowContinuation;
class SerializableContinuation;

using OwnedNode = std::unique_ptr<const WorkflowContinuation>;
using SharedNode = std::shared_ptr<const WorkflowContinuation>;

class WorkflowContinuation {
 public:
  struct Task {
    std::string id;
    std::optional<Duration> timeout;
    std::optional<RetryPolicy> retry_policy;
    std::optional<std::string> version;
    std::vector<std::string> tags;
    std::optional<std::uint8_t> priority;  // 1..5 when made by the builder
    OwnedNode next;
  };
  // A fork has no successor of its own: what follows it hangs from its join.
  struct Fork {
    std::string id;
    std::vector<SharedNode> branches;  // head of each branch chain, in order
    OwnedNode join_task;
  };
  struct Delay {
    std::string id;
    Duration duration;
    OwnedNode next;
  };
  struct AwaitSignal {
    std::string signal_id;    // the node's id
    std::string signal_name;  // the name external events are sent under
    std::optional<Duration> timeout;
    OwnedNode next;
  };
  // Keyed chains are held in ascending byte order of their keys, so every
  // reader (hash text, listing, searches) sees one fixed order.
  struct Branch {
    std::string id;
    std::map<std::string, OwnedNode> branches;
    OwnedNode default_chain;  // for keys without an entry
    OwnedNode next;
  };
  struct Loop {
    std::string id;
    OwnedNode body;
    std::uint32_t max_iterations = 1;
    OnMaxPolicy on_max = OnMaxPolicy::Fail;
    OwnedNode next;
  };
  struct ChildWorkflow {
    std::string id;
    SharedNode child;  // the child's whole tree
    OwnedNode next;
  };

  using Node = std::variant<Task, Fork, Delay, AwaitSignal, Branch, Loop, ChildWorkflow>;

  // Nodes are made only through make_owned / make_shared_node, which never
  // allocate them as const objects; the destructor relies on that.
  class Key {
    Key() = default;
    friend OwnedNode make_owned(Node node);
    friend SharedNode make_shared_node(Node node);
  };
  WorkflowContinuation(Key, Node node) : node_(std::move(node)) {}
  // Unlinks successor chains one node at a time, so a long sequence is torn
  // down without one stack frame per node.
  ~WorkflowContinuation();
  WorkflowContinuation(const WorkflowContinuation&) = delete;
  WorkflowContinuation& operator=(const WorkflowContinuation&) = delete;

  const Node& node() const { return node_; }
  NodeKind kind() const { return static_cast<NodeKind>(node_.index()); }
  // The node's own id (a signal wait's signal_id).
  const std::string& id() const;
  // The successor; a fork has none (its successor hangs from the join).
  const WorkflowContinuation* next() const;
  // Where the chain goes on after this node: `next`, or a fork's join task.
  const WorkflowContinuation* successor() const;
  // The task fields, when this is a task node.
  const Task* as_task() const { return std::get_if<Task>(&node_); }

  // The id of the first thing that runs when a walk enters this node. Tasks,
  // delays, signal waits and branch nodes (whose key is computed there) give
  // their own id; forks, loops and child workflows route to their first
  // branch, body or child. A fork without branches gives "unknown".
  std::string_view first_task_id() const;
  // Routed like first_task_id; only a task answers with its own priority and
  // tags, every other end of the route with none and an empty list.
  std::optional<std::uint8_t> first_task_priority() const;
  std::vector<std::string> first_task_tags() const;
  TaskHint first_task_hint() const;

  // The first task node in tree order whose id hashes to `id`; only task
  // nodes are compared.
  const Task* find_task(const TaskId& id) const;
  // What a running task sees of its settings: the matching task node's
  // timeout, retries, version, tags and (1..5 only) priority; all absent when
  // no task node matches. Never fails.
  TaskMetadata build_task_metadata(const TaskId& id) const;
  // The same settings of one given task node.
  static TaskMetadata task_metadata(const Task& task);

  // Plain-data copy with durations in whole milliseconds (serializable.hpp).
  SerializableContinuation to_serializable() const;

 private:
  Node node_;
};

// Wraps a node for use as an owned link or a shared root.
inline OwnedNode make_owned(WorkflowContinuation::Node node) {
  return OwnedNode(new WorkflowContinuation(WorkflowContinuation::Key{}, std::move(node)));
}
inline SharedNode make_shared_node(WorkflowContinuation::Node node) {
  return std::make_shared<WorkflowContinuation>(WorkflowContinuation::Key{}, std::move(node));
}

}  // namespace tamzel
