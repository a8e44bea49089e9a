#pragma once
// What a running task may learn about itself: which task of which instance
// and workflow, with which settings. Two per-thread slots hold the context of
// the task running now: the worker's slot (installed around each step of a
// worker's task) and the engines' slot (installed around one body call).
// A reader prefers the worker's slot.
#include <memory>
#include <optional>
#include <string>

#include "core/model/task.hpp"

namespace tamzel {

struct TaskExecutionContext {
  std::shared_ptr<const std::string> workflow_id;
  // The in-process engine has no instances and puts the workflow id here.
  std::shared_ptr<const std::string> instance_id;
  // The id text as written in the definition, not its hash.
  std::shared_ptr<const std::string> task_id;
  TaskMetadata metadata;
  std::shared_ptr<const std::string> workflow_metadata_json;  // may be null
};

enum class ContextSlot { WorkerTask, EngineThread };

// Installs a context in one slot of the calling thread for the guard's
// lifetime and puts back what was there before, so nested runs on one thread
// leave the outer task's context in place.
class TaskContextScope {
 public:
  TaskContextScope(ContextSlot slot, TaskExecutionContext ctx);
  ~TaskContextScope();
  TaskContextScope(const TaskContextScope&) = delete;
  TaskContextScope& operator=(const TaskContextScope&) = delete;

 private:
  ContextSlot slot_;
  std::optional<TaskExecutionContext> previous_;
};

// A copy of the worker slot's context, else of the engine slot's, else none.
std::optional<TaskExecutionContext> current_task_context();

// A copy of what one slot of the calling thread holds; for code that carries
// a task's context over to the thread that runs its body.
std::optional<TaskExecutionContext> task_context_in(ContextSlot slot);

}  // namespace tamzel
