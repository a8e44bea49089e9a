/*
 * These tests check the current task context: it is kept per thread and per slot, a scope puts
 * back what it found when it ends, and a context in the WorkerTask slot wins over one in the
 * EngineThread slot while both are set.
 */
#include "core/model/context.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tamzel {
namespace {

// Builds a context whose first two pointers share one "wf" string and whose task id is the given
// name, with the last two fields left empty; the tests only read task_id.
TaskExecutionContext ctx(const std::string& task) {
  auto wf = std::make_shared<const std::string>("wf");
  return {wf, wf, std::make_shared<const std::string>(task), {}, nullptr};
}

TEST(TaskContext, ScopesNestAndRestoreWhatTheyFound) {
  EXPECT_FALSE(current_task_context().has_value());
  {
    TaskContextScope outer(ContextSlot::EngineThread, ctx("outer"));
    {
      TaskContextScope inner(ContextSlot::EngineThread, ctx("inner"));
      EXPECT_EQ(*current_task_context()->task_id, "inner");
    }
    EXPECT_EQ(*current_task_context()->task_id, "outer");
    // the worker's slot wins while both hold a context
    {
      TaskContextScope worker(ContextSlot::WorkerTask, ctx("worker"));
      EXPECT_EQ(*current_task_context()->task_id, "worker");
    }
    EXPECT_EQ(*current_task_context()->task_id, "outer");
    // another thread sees neither slot
    std::thread([] { EXPECT_FALSE(current_task_context().has_value()); }).join();
  }
  EXPECT_FALSE(current_task_context().has_value());
}

}  // namespace
}  // namespace tamzel
