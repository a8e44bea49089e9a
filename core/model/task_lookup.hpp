#pragma once
// What a runner asks about a task on every call, answered from tables built
// once per workflow: a call then costs a hash lookup instead of a walk of the
// whole tree (which made a long sequence quadratic).
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/model/task.hpp"
#include "core/model/workflow.hpp"

namespace tamzel {

class TaskLookup {
 public:
  explicit TaskLookup(const WorkflowContinuation& root);

  // What build_task_metadata answers for the TaskId of this id text: the
  // settings of the first task node in tree order with that id, all absent
  // when there is none (a branch's key function, a delay).
  TaskMetadata metadata(std::string_view task_id) const;

  // Whether this id text names some fork's join task anywhere in the tree
  // (nested forks and child workflows included). A join task's input is the
  // fork's branch results, in a form of its own that only a reader who knows
  // it holds one may read that way: any other value of the same shape is
  // ordinary data.
  bool is_join_task(std::string_view task_id) const;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::unordered_map<std::string, TaskMetadata, TextHash, std::equal_to<>> metadata_;
  std::unordered_set<std::string, TextHash, std::equal_to<>> joins_;
};

}  // namespace tamzel
