#pragma once
// Task executors, the synchronous walk and the durable walk. The engine
// never calls task bodies itself: whoever runs a workflow hands it an
// executor that runs the body registered under a task id.
#include <exception>
#include <functional>
#include <memory>
#include <string_view>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/task_index.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::executors {

using TaskOutcome = Result<SharedBytes, BoxedError>;

// Called with a task id text (a task node's id, or "{branch id}::key_fn") and
// the task's input; returns the output or the body's failure.
using SyncTaskExecutor = std::function<TaskOutcome(std::string_view task_id, SharedBytes input)>;

// The durable form: the outcome arrives through an asynchronous operation.
// The durable engine's executor completes it without ever waiting; the
// worker's resumes once a helper thread has run the body. The task id text
// stays valid until the operation completes, and the executor outlives
// every operation it returned.
//
// A task step gives up on a body at the task's deadline by cancelling the
// operation (its cancellation slot is signalled) and drops whatever it
// would have produced: an operation that waits must end promptly when
// cancelled, or the step is held up until it does.
using TaskExecutor = std::function<Async<TaskOutcome>(std::string_view task_id, SharedBytes input)>;

// Thrown by a task executor, or by a wait on the walk's clock, to stop a
// walk where it stands without recording anything more: whoever ran the
// body wants out (a Ctrl-C, a SystemExit), so the instance stays as last
// saved and can be resumed. It unwinds the durable walk and the synchronous
// one alike; a worker leaves such a task's claim to lapse, so that the task
// runs again as after a crash.
struct WalkStopped : std::exception {
  const char* what() const noexcept override { return "the walk was stopped by its caller"; }
};

// Walks a whole definition (or sub-tree) on the calling thread without any
// store: retries by each task's policy, sleeping the thread between attempts,
// sleeps through delays, refuses signal waits, enforces no timeouts.
Result<SharedBytes, RuntimeError> execute_continuation_sync(const WorkflowContinuation& node, SharedBytes input,
                                                            const SyncTaskExecutor& executor);

// Blocks the calling thread for a duration.
using Sleeper = std::function<void(Duration)>;

// The same walk with the waits (delays, retry back-off) handed to `sleep`
// instead of the thread's own monotonic sleep.
Result<SharedBytes, RuntimeError> execute_continuation_sync(const WorkflowContinuation& node, SharedBytes input,
                                                            const SyncTaskExecutor& executor, const Sleeper& sleep);

// The durable walk: runs `start` against one instance's snapshot, records
// every node's result in it and saves it through `store` after every step.
// It ends with the final output, or with an error: a park at a delay or a
// fork (WaitingUntil) or a signal wait (AwaitingSignal) after the parked
// position was saved, an applied cancel or pause request, or a failure.
// It never marks the instance completed or failed; finalization does.
//
// A resumed run walks from the root again: every node whose result is
// stored passes through, so the walk reaches the first unfinished node with
// the value it would have had. `start` is the definition's root: it is given
// the snapshot's initial input when the snapshot keeps one (`input` serves
// only a snapshot without it). `snapshot` is changed in place and may be
// replaced by the stored one (a parked fork reloads it). `index` is the
// definition's task index, built for the walk when none is given. Every
// write is made under `fence`, the run's (see RunWrites), when given.
Async<Result<SharedBytes, RuntimeError>> execute_continuation_with_checkpointing(
    const WorkflowContinuation& start, WorkflowSnapshot& snapshot, SharedBytes input, persistence::Store& store,
    const TaskExecutor& executor, Clock& clock = system_clock(), std::shared_ptr<const TaskIndex> index = nullptr,
    persistence::RunFence* fence = nullptr);

}  // namespace tamzel::runtime::executors
