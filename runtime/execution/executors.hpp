#pragma once
// Task executors and the synchronous walk. The engine never calls task
// bodies itself: whoever runs a workflow hands it an executor that runs the
// body registered under a task id.
#include <functional>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::executors {

using TaskOutcome = Result<SharedBytes, BoxedError>;

// Called with a task id text (a task node's id, or "{branch id}::key_fn") and
// the task's input; returns the output or the body's failure.
using SyncTaskExecutor = std::function<TaskOutcome(std::string_view task_id, SharedBytes input)>;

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

}  // namespace tamzel::runtime::executors
