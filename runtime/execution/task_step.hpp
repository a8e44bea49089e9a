#pragma once
// One task node of a durable run, from the guard before it to the checkpoint
// behind it: deadline, attempts against the deadline, retries recorded in
// the snapshot, the result, the move to the next node and the save.
#include "core/base/async.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/workflow.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::helpers {

// One attempt of a task, which retry_with_checkpoint repeats: the durable
// step's attempt or the branch walk's.
class TaskAttempt {
 public:
  virtual Async<WalkOutput> run() = 0;
  // Stores the snapshot holding the retry just recorded, before its wait:
  // a run that stops from here on resumes with the failures counted so
  // far, never with a fresh set of retries.
  virtual Async<WalkStatus> save_retry() = 0;
  // Readies the next attempt once the wait is over.
  virtual Async<WalkStatus> before_next_attempt() = 0;

 protected:
  ~TaskAttempt() = default;
};

// Sets task_deadline to now + the task's timeout and saves, unless the task
// has no timeout or its result is already recorded.
Async<WalkStatus> set_deadline_if_needed(const WorkflowContinuation::Task& task, TaskId id, WorkflowSnapshot& snapshot,
                                         RunWrites& writes, Clock& clock);

// The durable attempt: a recorded result is handed back without running the
// body; a deadline already passed fails at once; otherwise the deadline is
// renewed to count from now and the body runs, raced against a periodic
// check of the deadline that abandons it (cancelling its operation) once
// the deadline has passed. A result, output or failure, that arrives at or
// after the deadline is a timeout too. The output is recorded in the
// snapshot.
Async<WalkOutput> execute_or_skip_task(const WorkflowContinuation::Task& task, TaskId id, WorkflowSnapshot& snapshot,
                                       const SharedBytes& input, const WalkEnv& env);

// Runs `attempt` until it succeeds or the task's retry policy is used up
// (may_retry): at most max_retries + 1 attempts. Every kind of failure
// counts but a storage error, which is returned at once: it is not the
// task's to retry. Each retried failure is recorded in the snapshot, saved
// (attempt.save_retry), logged, and waited out until its next_retry_at;
// then attempt.before_next_attempt readies the next one. The last failure
// is returned as it is, recording nothing more.
Async<WalkOutput> retry_with_checkpoint(WorkflowSnapshot& snapshot, const WorkflowContinuation::Task& task,
                                        TaskId id, Clock& clock, TaskAttempt& attempt);

// How the guards before a step's body are met.
enum class GuardBefore {
  // A check of the step's own.
  Probe,
  // Already: the walk's last store operation was the closing save of the
  // step just before, which checked the guards as it wrote (see
  // save_checkpoint_and_check_guards) and nothing ran since. A request
  // stored before that save's write stops this step; one stored after it,
  // the step after.
  CheckedBySave,
};

// The whole step, inside the "task" span: guards, deadline, attempts with
// retries, then the position moved to the next node's first task with its
// hint, the trace parent refreshed, one save, and the guards once more. A
// step that succeeds thus leaves the guards checked for the one after it.
// A task whose result is already in the snapshot is passed after the guards
// with its stored output: no save, so the guards stay to be checked.
Async<WalkOutput> execute_task_step(const WorkflowContinuation::Task& task, WorkflowSnapshot& snapshot,
                                    SharedBytes input, const WalkEnv& env, GuardBefore guard);

}  // namespace tamzel::runtime::helpers
