#pragma once
// A plain-data copy of a definition tree with durations in whole
// milliseconds, and what is derived from it: the canonical text whose
// SHA-256 digest is the definition hash, and the list of node ids.
//
// The canonical text must stay byte-for-byte stable: stored instances are
// resumed only against a definition with the same hash.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/crypto/sha256.hpp"
#include "core/model/hash32.hpp"
#include "core/model/task.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

class SerializableContinuation {
 public:
  using Boxed = std::unique_ptr<SerializableContinuation>;

  // Milliseconds are held in 128 bits: a duration of up to 2^64 seconds
  // has more whole milliseconds than 64 bits can count.
  struct Task {
    std::string id;
    std::optional<u128> timeout_ms;
    std::optional<RetryPolicy> retry_policy;  // durations unchanged
    std::optional<std::string> version;
    std::vector<std::string> tags;
    std::optional<std::uint8_t> priority;
    Boxed next;
  };
  struct Fork {
    std::string id;
    std::vector<Boxed> branches;
    Boxed join_task;
  };
  struct Delay {
    std::string id;
    u128 duration_ms = 0;
    Boxed next;
  };
  struct AwaitSignal {
    std::string signal_id;
    std::string signal_name;
    std::optional<u128> timeout_ms;
    Boxed next;
  };
  struct Branch {
    std::string id;
    std::map<std::string, Boxed> branches;  // ascending byte order of keys
    Boxed default_chain;
    Boxed next;
  };
  struct Loop {
    std::string id;
    Boxed body;
    std::uint32_t max_iterations = 1;
    OnMaxPolicy on_max = OnMaxPolicy::Fail;
    Boxed next;
  };
  struct ChildWorkflow {
    std::string id;
    Boxed child;
    Boxed next;
  };

  using Node = std::variant<Task, Fork, Delay, AwaitSignal, Branch, Loop, ChildWorkflow>;

  explicit SerializableContinuation(Node node) : node_(std::move(node)) {}
  // Unlinks successor chains one node at a time (see WorkflowContinuation).
  ~SerializableContinuation();
  SerializableContinuation(SerializableContinuation&&) = default;
  SerializableContinuation& operator=(SerializableContinuation&&) = default;

  const Node& node() const { return node_; }
  Node& node() { return node_; }
  NodeKind kind() const { return static_cast<NodeKind>(node_.index()); }
  // Where the chain goes on after this node: `next`, or a fork's join task.
  const SerializableContinuation* successor() const;

  // SHA-256 of the canonical text, in a fresh computation.
  DefinitionHash compute_definition_hash() const;

  // Every node's id: the node's own, then what it nests (fork branches, keyed
  // chains in key order and the default, a loop body, a child tree), then
  // its successor (a fork's join task). A signal wait gives its signal_id.
  std::vector<std::string_view> task_ids() const;

 private:
  Node node_;
};

// Feeds the canonical text of the tree from `root` into a running
// computation, piece by piece; the text is never held whole.
void hash_continuation(const SerializableContinuation& root, crypto::Sha256& sha);

// The same canonical text, held whole (for diagnostics and tests).
std::string canonical_text(const SerializableContinuation& root);

}  // namespace tamzel
