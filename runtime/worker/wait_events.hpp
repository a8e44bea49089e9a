#pragma once
// The log events of an instance's delays and signal waits on a worker. The
// store, not the worker, moves a parked instance on (when its time comes or
// its event arrives, possibly in another process), so the worker reports
// the move when it takes up the task that follows the wait; a wait that
// ends the workflow completes in the store without a worker's word.
#include <string_view>
#include <unordered_map>

#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/task_index.hpp"
#include "core/model/workflow.hpp"

namespace tamzel::runtime::worker {

// The delay and signal-wait nodes of one workflow by their TaskId, found in
// one walk of its tree, so that a task's claim looks a wait up without
// walking the tree again. Holds pointers into that tree: it must outlive
// the index.
class WaitNodes {
 public:
  explicit WaitNodes(const WorkflowContinuation& root);
  // The delay or signal-wait node of `id`; null for any other.
  const WorkflowContinuation* find(const TaskId& id) const;

 private:
  std::unordered_map<TaskId, const WorkflowContinuation*> waits_;
};

// After a written save: "instance parked at delay" or "instance parked at
// signal" when the save left the instance at one.
void log_parked(std::string_view instance_id, const TaskIndex& index, const WorkflowSnapshot& saved);

// Before the first attempt of `task`: how the instance got there when it
// was a wait right before the task that ended ("delay expired, instance
// moved on", "signal received, instance moved on", "signal timed out,
// instance moved on with empty payload"). Nothing for any other task.
void log_moved_on(const WaitNodes& waits, const TaskIndex& index, std::string_view instance_id, const TaskId& task,
                  const WorkflowSnapshot& claimed);

}  // namespace tamzel::runtime::worker
