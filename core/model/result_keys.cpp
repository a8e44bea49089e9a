/*
 * Builds the derived record keys and walks a definition tree once with NodeIter, collecting every
 * node id, fork branch record key and loop value key, and stops at the first key that is already
 * present. That key is reported as a duplicate id.
 */
#include "core/model/result_keys.hpp"

#include <optional>
#include <unordered_set>
#include <variant>

#include "core/model/node_iter.hpp"

namespace tamzel {

std::string branch_record_key(std::string_view fork_id, std::string_view branch_id) {
  std::string key;
  // The extra 10 bytes are the length of the "::branch::" separator, so the appends need no
  // reallocation.
  key.reserve(fork_id.size() + branch_id.size() + 10);
  key.append(fork_id).append("::branch::").append(branch_id);
  return key;
}

std::string loop_value_key(std::string_view loop_id) {
  std::string key(loop_id);
  key.append("::value");
  return key;
}

Result<void, BuildError> check_unique_result_keys(const WorkflowContinuation& root) {
  std::unordered_set<std::string> seen;
  std::optional<std::string> repeated;
  // Only the first repeat is kept: once repeated is set, later keys are neither inserted nor
  // recorded, and the walk loop stops.
  auto add = [&](std::string key) {
    if (!repeated && !seen.insert(key).second) repeated = std::move(key);
  };
  NodeIter it(root);
  while (!repeated) {
    auto entry = it.next();
    if (!entry) return {};
    // A fork adds only its branch keys, for example fork "f" with branch "a" gives "f::branch::a".
    // Its own id is never inserted.
    if (const auto* fork = std::get_if<WorkflowContinuation::Fork>(&entry->node->node())) {
      for (const SharedNode& branch : fork->branches) add(branch_record_key(fork->id, branch->id()));
      continue;
    }
    add(std::string(entry->id));
    if (entry->kind == NodeKind::Loop) add(loop_value_key(entry->id));
  }
  return Err(BuildError::duplicate_id(std::move(*repeated)));
}

}  // namespace tamzel
