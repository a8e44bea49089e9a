#include "core/graph/copies.hpp"

#include <algorithm>

#include "core/model/result_keys.hpp"

namespace tamzel::graph {

namespace {

using W = WorkflowContinuation;

// Whether the durable walk reaches the node that holds `holders[at]` with a
// position of its own: only along the main path, for no fork branch or keyed
// chain outside it is walked by anything but the branch walk, which saves no
// position.
bool walked_with_positions(const std::vector<Holder>& holders, std::size_t at) {
  return std::none_of(holders.begin(), holders.begin() + static_cast<std::ptrdiff_t>(at), [](const Holder& h) {
    return h.kind == Holder::Kind::ForkBranch || h.kind == Holder::Kind::KeyedChain;
  });
}

std::vector<TaskId> other_branch_records(const W::Fork& fork, const W* chain) {
  std::vector<TaskId> records;
  for (const SharedNode& branch : fork.branches) {
    if (branch.get() != chain) records.push_back(branch_record_id(fork.id, branch->id()));
  }
  return records;
}

}  // namespace

ValueCopies copies_after(const Place& place) {
  ValueCopies copies;
  Place at = place;
  for (;;) {
    const W* after = at.node->successor();
    for (; after != nullptr && after->kind() == NodeKind::Delay; after = after->next()) ++copies.records;
    // Another node takes the value as its input, or the run ends with it.
    if (after != nullptr || at.holders.empty()) return copies;
    const Holder& holder = at.holders.back();
    ++copies.records;
    if (holder.kind == Holder::Kind::ForkBranch) {
      const auto& fork = std::get<W::Fork>(holder.node->node());
      if (walked_with_positions(at.holders, at.holders.size() - 1)) {
        copies.fork_siblings = other_branch_records(fork, holder.chain);
      }
      if (fork.join_task || fork.branches.empty() || fork.branches.back().get() != holder.chain) return copies;
    }
    at = *at.holder_place();
  }
}

}  // namespace tamzel::graph
