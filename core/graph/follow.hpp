#pragma once
// What comes next in a workflow, for a snapshot and a node: the next task
// to run, a park at a delay or a signal wait, the end of the workflow, or
// "not for workers" where the step needs the durable walk (a loop decides
// whether to iterate, a keyed branch asks its key function, a child
// workflow records its own result, a wait in the middle of a fork parks the
// fork, a wait as the first node or right after another one would be taken
// for a task). Pooled workers move instances by these answers, and refuse a
// workflow up front when any node answers "not for workers".
#include <optional>
#include <string>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/graph/place.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "core/model/workflow_error.hpp"
#include "core/time/instant.hpp"

namespace tamzel::graph {

struct Next {
  enum class Kind : std::uint8_t { Task, Delay, Signal, End, NotForWorkers };
  Kind kind = Kind::End;
  // The task to run, or the delay or signal wait to park at.
  const WorkflowContinuation* node = nullptr;
  // A park's follow-up once the wait is over; none when the workflow ends
  // with the wait.
  const WorkflowContinuation* after = nullptr;
  std::string reason;  // NotForWorkers: why, naming the node

  static Next not_for_workers(std::string reason) {
    return Next{Kind::NotForWorkers, nullptr, nullptr, std::move(reason)};
  }
};

// Why the step into the node at `place` is not for workers; none when it is.
std::optional<std::string> worker_verdict(const Place& place);

// The first node whose step is not for workers, in listing order, as
// worker_verdict words it; none when workers can carry every instance of
// the workflow to its end.
std::optional<std::string> not_for_workers(const WorkflowContinuation& root);

// What follows once the task `done` has its result in `snapshot`. A fork
// branch that ends with it gets its branch record (written into `snapshot`
// at `now`) before its fork goes on with its next unfinished branch, else
// its join, else what follows the fork.
Next after_task(const WorkflowContinuation& root, TaskId done, WorkflowSnapshot& snapshot, UtcInstant now);

// What an instance stored in progress at the task `at` (AtTask) stands
// before. The walks store the node after a step under that node's first
// task hint, which names the node itself when it is a delay or a signal
// wait (the park that follows is a write of its own, which may never
// come): such an instance is still to park there. A task answers Task, a
// wait its park as after_task would answer it; a node the tree does not
// hold, or one whose step is not for workers, NotForWorkers.
Next at_stored_task(const WorkflowContinuation& root, TaskId at, WorkflowSnapshot& snapshot, UtcInstant now);

// The input `task` receives in an in-progress snapshot, as the walks hand it
// on: the result of the node before it (a task's output, a delay's incoming
// value, a signal's payload or the empty one after a timeout), a join's
// branch outputs in the join form, a chain's first node what the node that
// holds the chain received, the workflow's first node its initial input.
// None when that value is not there yet (a branch not finished), and for a
// task the tree does not hold or a loop body, whose value the loop keeps.
Result<std::optional<SharedBytes>, WorkflowError> input_of(const WorkflowContinuation& root, TaskId task,
                                                           const WorkflowSnapshot& snapshot);

}  // namespace tamzel::graph
