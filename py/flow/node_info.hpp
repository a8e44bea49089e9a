#pragma once
// NodeInfo: one node of a workflow's node listing.
#include <cstdint>
#include <optional>
#include <string>

#include "py/binding/py_error.hpp"
#include "py/task/retry_policy.hpp"

namespace tamzel::py {

struct NodeInfoFields {
  std::string id{};
  // "task", "fork", "delay", "await_signal", "branch", "loop" or "child_workflow".
  std::string kind{};
  // None for the node a listing starts from.
  std::optional<std::string> predecessor_id{};
  // A task's timeout, a delay's duration or a signal wait's timeout.
  std::optional<double> timeout_secs{};
  // Tasks only.
  std::optional<RetryPolicyValues> retry_policy{};
  std::optional<std::uint8_t> priority{};
};

PyResult<PyTypeObject*> node_info_type();

// A new NodeInfo owning `fields`; the only way one is made.
PyResult<OwnedRef> make_node_info(NodeInfoFields fields);

}  // namespace tamzel::py
