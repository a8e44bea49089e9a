#pragma once
// Which tasks receive a fork's branch results as their input. Their input has
// a form of its own (the engine's list of branch name and output bytes), and
// only a reader that knows it is looking at such an input may read it that
// way: any other value of the same shape is ordinary data.
#include <string>
#include <unordered_set>

#include "core/model/workflow.hpp"

namespace tamzel {

// The id texts of every fork's join task anywhere in the tree: nested forks,
// branch chains, loop bodies and child workflows included.
std::unordered_set<std::string> join_task_ids(const WorkflowContinuation& root);

}  // namespace tamzel
