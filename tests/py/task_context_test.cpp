// get_task_context() reads what an executor installed on this thread.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/model/context.hpp"
#include "py/task/task_context.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using testing::eval;

// Context fields are shared const strings, so each one is built through make_shared.
std::shared_ptr<const std::string> text(const char* s) { return std::make_shared<const std::string>(s); }

TaskExecutionContext context_for(const char* instance_id, const char* metadata_json) {
  TaskMetadata metadata;
  metadata.retries = RetryPolicy{2, Duration::from_millis(500), 1.1f, Duration::from_secs(9)};
  return TaskExecutionContext{text("wf"), text(instance_id), text("a"), metadata,
                              metadata_json ? text(metadata_json) : nullptr};
}

class TaskContext : public ::testing::Test {
 protected:
  // get_task_context is put into __main__ once for the whole suite as a C function with no self
  // object.
  static void SetUpTestSuite() {
    OwnedRef function = OwnedRef::steal(PyCFunction_New(get_task_context_def(), nullptr));
    ASSERT_TRUE(function);
    PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
    ASSERT_EQ(PyDict_SetItemString(main, "get_task_context", function.get()), 0);
  }

  // The repr is computed in Python, and the returned str is read as UTF-8.
  static std::string repr(const char* expression) {
    OwnedRef value = eval("repr(" + std::string(expression) + ")");
    return PyUnicode_AsUTF8(value.get());
  }
};

// Before any scope is open and after the last one closes, the function returns None.
TEST_F(TaskContext, ReadsTheInstalledContextAndPrefersTheWorkersSlot) {
  EXPECT_EQ(repr("get_task_context()"), "None");
  {
    TaskContextScope engine(ContextSlot::EngineThread, context_for("engine-run", R"({"team": "ops"})"));
    testing::exec("ctx = get_task_context()\n");
    EXPECT_EQ(repr("ctx"), "TaskExecutionContext(workflow_id='wf', instance_id='engine-run', task_id='a')");
    EXPECT_EQ(repr("ctx.workflow_metadata"), "{'team': 'ops'}");
    // Converted back as Python sees metadata: the multiplier widened, no maximum delay, tags a list.
    EXPECT_EQ(repr("(ctx.metadata.retries.max_retries, ctx.metadata.retries.initial_delay_secs, "
                   "ctx.metadata.retries.backoff_multiplier, ctx.metadata.tags, ctx.metadata.priority)"),
              "(2, 0.5, 1.100000023841858, [], None)");
    {
      // While the WorkerTask scope is open, its context wins over the EngineThread one.
      TaskContextScope worker(ContextSlot::WorkerTask, context_for("worker-run", nullptr));
      EXPECT_EQ(repr("get_task_context().instance_id"), "'worker-run'");
      EXPECT_EQ(repr("get_task_context().workflow_metadata"), "None");
    }
    // When the worker scope is destroyed, the lookup falls back to the engine slot's context.
    EXPECT_EQ(repr("get_task_context().instance_id"), "'engine-run'");
  }
  EXPECT_EQ(repr("get_task_context()"), "None");
  // A context kept after its task ended still answers.
  EXPECT_EQ(repr("(ctx.workflow_id, ctx.instance_id, ctx.task_id)"), "('wf', 'engine-run', 'a')");
}

// Bad metadata JSON does not stop get_task_context; the JSONDecodeError appears only when
// workflow_metadata is read.
TEST_F(TaskContext, PropertiesAreReadOnlyAndMetadataIsParsedOnEveryRead) {
  TaskContextScope engine(ContextSlot::EngineThread, context_for("wf", "{not json"));
  testing::exec(R"(
import json
ctx = get_task_context()
try:
    ctx.workflow_metadata
    bad_metadata = None
except json.JSONDecodeError as e:
    bad_metadata = type(e).__name__
try:
    ctx.task_id = 'b'
    assigned = 'assigned'
except AttributeError:
    assigned = 'refused'
copy = ctx.metadata
copy.version = 'changed'
)");
  EXPECT_EQ(repr("bad_metadata"), "'JSONDecodeError'");
  // The assignment is refused, and ctx.metadata hands out a copy, so setting copy.version leaves
  // the context's version as None.
  EXPECT_EQ(repr("(assigned, ctx.task_id, ctx.metadata.version)"), "('refused', 'a', None)");

  // A second EngineThread scope opened inside the first one is what get_task_context now returns.
  TaskContextScope inner(ContextSlot::EngineThread, context_for("wf", R"({"k": [1]})"));
  testing::exec("ctx = get_task_context()\n");
  // Each read parses the JSON again, so two reads compare equal but are never the same object.
  EXPECT_EQ(repr("(ctx.workflow_metadata == ctx.workflow_metadata, ctx.workflow_metadata is ctx.workflow_metadata)"),
            "(True, False)");
}

}  // namespace
}  // namespace tamzel::py
