/*
 * Runs a task body through run_scoped with a scope whose enter() puts the shared context in the
 * worker-task slot, turning the body's outcome, or any exception it throws, into a BodyResult.
 */
#include "runtime/worker/task_context.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "core/base/scoped_executor.hpp"

namespace tamzel::runtime::worker {

namespace {

struct WorkerContextScope {
  std::shared_ptr<const TaskExecutionContext> context;

  TaskContextScope enter() const { return TaskContextScope(ContextSlot::WorkerTask, *context); }
  // Two scopes are equal only when they share the same context object, not when their contents
  // match.
  friend bool operator==(const WorkerContextScope& a, const WorkerContextScope& b) noexcept {
    return a.context == b.context;
  }
};

}  // namespace

Async<BodyResult> with_task_context(TaskExecutionContext context, Async<executors::TaskOutcome> body) {
  WorkerContextScope scope{std::make_shared<const TaskExecutionContext>(std::move(context))};
  std::exception_ptr escaped;
  try {
    executors::TaskOutcome outcome = co_await run_scoped(std::move(scope), std::move(body));
    co_return BodyResult(std::move(outcome));
  } catch (...) {
    escaped = std::current_exception();
  }
  // The exception is reported as Panicked with its payload instead of being rethrown.
  co_return BodyResult(outcome::Panicked{escaped});
}

}  // namespace tamzel::runtime::worker
