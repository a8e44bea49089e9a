// What a runner gets when it takes a built workflow: the definition shared
// with the Python object, valid after that object is gone.
#include <gtest/gtest.h>

#include "core/model/serializable.hpp"
#include "py/flow/flow_builder.hpp"
#include "py/flow/workflow.hpp"
#include "py/task/task_metadata.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using testing::eval;
using testing::raised;

// Binds a built type to a name in __main__ so scripts can call it; a failed ASSERT here returns
// only from this helper.
void expose(const char* name, PyResult<PyTypeObject*> type) {
  ASSERT_TRUE(type) << raised(std::move(type).error());
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
  ASSERT_EQ(PyDict_SetItemString(main, name, reinterpret_cast<PyObject*>(*type)), 0);
}

class RunnerView : public ::testing::Test {
 protected:
  // Runs before every test, so each test has its own builder 'b' and workflow 'built': a task with
  // metadata, a fork joined at 'merge', a delay 'wait' and a loop body.
  void SetUp() override {
    expose("PyFlowBuilder", flow_builder_type());
    expose("PyTaskMetadata", task_metadata_type());
    testing::exec(
        "b = PyFlowBuilder('orders')\n"
        "b.set_metadata_json('{\"team\": \"ops\"}')\n"
        "b.then('fetch', PyTaskMetadata(timeout_secs=0.5, priority=2, tags=['io']))\n"
        "b.add_fork([[('a', None)], [('c', None)]], 'merge')\n"
        "b.delay('wait', 1.0)\n"
        "b.add_loop('body')\n"
        "built = b.build()\n");
  }
};

TEST_F(RunnerView, TheDefinitionIsSharedAndOutlivesThePythonObject) {
  OwnedRef workflow = eval("built");
  auto def = read_workflow(workflow.get());
  ASSERT_TRUE(def) << raised(std::move(def).error());
  // The definition is held by shared pointer, which is what lets it outlive the Python object.
  std::shared_ptr<const WorkflowDef> held = std::move(def).value();

  OwnedRef hex = eval("built.definition_hash");
  // The Python-side definition_hash property is the hex form of the same hash.
  EXPECT_EQ(held->definition_hash.to_hex(), PyUnicode_AsUTF8(hex.get()));
  // The stored hash equals one computed again from the continuation's serializable form.
  EXPECT_EQ(held->definition_hash, held->continuation->to_serializable().compute_definition_hash());

  testing::exec("del built, b\n");
  workflow.reset();
  // With the Python names deleted and this reference dropped, the test's pointer is the only owner
  // left, yet every field below still reads correctly.
  ASSERT_EQ(held.use_count(), 1);

  EXPECT_EQ(held->workflow_id, "orders");
  EXPECT_EQ(held->metadata_json, "{\"team\": \"ops\"}");
  EXPECT_EQ(held->continuation->first_task_id(), "fetch");
  // Tasks (fork branches, join and loop body included) and the delay are indexed.
  ASSERT_TRUE(held->task_index);
  // Six ids: fetch, a, c, merge, wait and body.
  EXPECT_EQ(held->task_index->size(), 6u);
  const TaskNodeMetadata& fetch = held->task_index->at(TaskId::from("fetch"));
  EXPECT_EQ(*fetch.id, "fetch");
  // timeout_secs=0.5 becomes 0 seconds plus 500,000,000 nanoseconds.
  EXPECT_EQ(fetch.timeout, Duration(0, 500'000'000));
  EXPECT_EQ(fetch.priority, 2);
  EXPECT_EQ(fetch.tags, std::vector<std::string>{"io"});
  EXPECT_TRUE(held->task_index->contains(TaskId::from("wait")));
  // Only task and delay ids are keys; a||c is not one.
  EXPECT_FALSE(held->task_index->contains(TaskId::from("a||c")));
  // The fork's join is the one task whose input holds branch results.
  EXPECT_TRUE(held->tasks.is_join_task("merge"));
  EXPECT_FALSE(held->tasks.is_join_task("a"));
  EXPECT_EQ(held->tasks.metadata("fetch").priority, 2);
}

TEST_F(RunnerView, OnlyABuiltWorkflowIsTaken) {
  // A builder that was never built, None and a plain string are each refused with a TypeError, and
  // SCOPED_TRACE names which one failed.
  for (const char* expression : {"b", "None", "'orders'"}) {
    SCOPED_TRACE(expression);
    OwnedRef value = eval(expression);
    auto def = read_workflow(value.get());
    ASSERT_FALSE(def);
    EXPECT_NE(raised(std::move(def).error()).find("TypeError: "), std::string::npos);
  }
}

}  // namespace
}  // namespace tamzel::py
