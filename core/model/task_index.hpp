#pragma once
// The index a built workflow keeps of its runnable nodes (tasks, delays and
// signal waits), keyed by TaskId, so runners and workers can find a node's
// settings without walking the tree.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/model/hash32.hpp"
#include "core/model/task.hpp"
#include "core/model/value_copies.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

struct TaskNodeMetadata {
  std::shared_ptr<const std::string> id;
  // A task's own settings; delays and signal waits carry none of them (their
  // duration and timeout are not entered).
  std::optional<Duration> timeout;
  std::optional<RetryPolicy> retry_policy;
  std::optional<std::string> version;
  std::vector<std::string> tags;
  std::optional<std::uint8_t> priority;
  // The copies of a task's output or a signal wait's payload that the moves
  // after the node keep (graph::copies_after); none for a delay.
  ValueCopies copies;
};

using TaskIndex = std::unordered_map<TaskId, TaskNodeMetadata>;

// Indexes every task, delay and signal-wait node in listing order; when two
// nodes share an id text, the later one in that order wins.
std::shared_ptr<const TaskIndex> build_task_index(const WorkflowContinuation& root);

// The copies the index keeps for the node `id`; none for a node it lacks.
const ValueCopies& copies_of(const TaskIndex& index, TaskId id);

}  // namespace tamzel
