#pragma once
// What the next runnable task of a node looks like for scheduling: the
// engine records its priority and tags in the snapshot whenever an instance
// moves, so task selection can rank and filter without the definition.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/hash32.hpp"

namespace tamzel {

struct TaskHint {
  TaskId id;
  std::optional<std::uint8_t> priority;
  std::vector<std::string> tags;

  // `TaskHint { id: TaskId(<hex>), priority: Some(2), tags: ["gpu"] }`, the
  // form span fields show.
  std::string debug_text() const;

  friend bool operator==(const TaskHint&, const TaskHint&) = default;
};

}  // namespace tamzel
