#pragma once
// Bounded loops of a durable run: the body runs again and again, its results
// are forgotten after every run so that the next run executes every body
// node afresh, and each decision is checkpointed: after "again" the next
// iteration's number together with the value it starts from (recorded under
// the loop's value key, core/model/result_keys), so a run stopped between
// iterations resumes the right iteration with the right input; after "done"
// the loop's result, the counter and the value record gone.
#include <cstdint>
#include <vector>

#include "core/base/async.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::loop_runner {

// Walks a loop's body with an input: the durable walk on the main path, the
// branch walk inside branches.
class LoopBodyRunner {
 public:
  virtual Async<WalkOutput> run(const WorkflowContinuation& body, SharedBytes input) = 0;

 protected:
  ~LoopBodyRunner() = default;
};

// Records a loop's progress in a snapshot and saves it. On the main path it
// also moves the instance's position into the loop; inside a branch it
// never moves the position (the snapshot is then the branch walk's copy).
class CheckpointingLoopHooks {
 public:
  CheckpointingLoopHooks(WorkflowSnapshot& snapshot, RunWrites& writes, Clock& clock,
                         const WorkflowContinuation::Loop& loop, bool moves_position);

  // Forgets every result of a body node, in memory; the next save carries
  // that to the store.
  void forget_body_results();
  // Stores `next` as the loop's counter and `value` as the value iteration
  // `next` starts from (and, on the main path, InLoop at the body's first
  // task), then saves. The value record becomes the last completed task, so
  // that never names a body result just forgotten.
  Async<WalkStatus> on_iteration_progress(std::uint32_t next, SharedBytes value);
  // Removes the counter and the value record, records `value` as the loop's
  // result, then saves.
  Async<WalkStatus> on_loop_exit(SharedBytes value);

  const TaskId& loop_id() const { return loop_id_; }
  // The counter stored for the loop: where an interrupted loop resumes.
  std::uint32_t start_iteration() const;
  // The value the start iteration runs with: the one recorded with the
  // counter, or `input` (the loop's own input) at iteration 0.
  SharedBytes start_value(SharedBytes input) const;

 private:
  WorkflowSnapshot& snapshot_;
  RunWrites& writes_;
  Clock& clock_;
  const TaskId loop_id_;
  const TaskId value_id_;
  const TaskId body_entry_;
  const bool moves_position_;
  // The TaskIds of every node of the body, hashed once per loop visit.
  std::vector<TaskId> body_ids_;
};

// The iterations alone, from the hooks' start iteration: the check that the
// start lies below the maximum, body runs, result removal, decisions,
// hooks. The durable walk runs main-path loops with it directly.
Async<WalkOutput> run_loop_iterations(const WorkflowContinuation::Loop& loop, CheckpointingLoopHooks& hooks,
                                      SharedBytes input, LoopBodyRunner& body_runner);

// A loop met inside a branch walk: the iterations inside the "loop" span.
Async<WalkOutput> run_loop_async(const WorkflowContinuation::Loop& loop, CheckpointingLoopHooks& hooks,
                                 SharedBytes input, LoopBodyRunner& body_runner);

}  // namespace tamzel::runtime::loop_runner
