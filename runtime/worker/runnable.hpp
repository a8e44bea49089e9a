#pragma once
// Which workflows pooled workers can carry to their end. A worker runs task
// chains, forks (branches one after another, then the join), delays and
// signal waits; it has no rule for leaving a loop body or a child workflow,
// cannot choose a keyed branch, cannot park in the middle of a fork, and
// takes the first node of an instance (and a node right after a wait) for a
// task to run. An instance of such a
// workflow would stay in progress for ever, so workers refuse it up front.
#include <optional>
#include <string>

#include "core/model/workflow.hpp"

namespace tamzel::runtime::worker {

// Why pooled workers cannot run the workflow under `root`, naming the node
// kind and its id; none when they can.
std::optional<std::string> unrunnable_reason(const WorkflowContinuation& root);

}  // namespace tamzel::runtime::worker
