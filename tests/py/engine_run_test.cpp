// PyWorkflowEngine.run over definitions the Python builder cannot make.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/model/task_lookup.hpp"
#include "core/model/serializable.hpp"
#include "core/model/task_index.hpp"
#include "py/engine/workflow_engine.hpp"
#include "py/flow/workflow.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using W = WorkflowContinuation;

// A leaf Task with only its id set; every other field keeps its default.
SharedNode task(const char* id) {
  W::Task node;
  node.id = id;
  return make_shared_node(std::move(node));
}

// A Fork with the given branches and no join after it. Its id is fixed, so the test passes exactly
// two branches.
SharedNode fork_without_join(std::vector<SharedNode> branches) {
  W::Fork node;
  node.id = "a||b";
  node.branches = std::move(branches);
  return make_shared_node(std::move(node));
}

// The task index, the lookup and the definition hash are all computed from *root before root is
// moved into the WorkflowDef; after the move, root no longer holds the node.
std::shared_ptr<const WorkflowDef> def_of(SharedNode root) {
  auto index = build_task_index(*root);
  TaskLookup tasks(*root);
  const DefinitionHash hash = root->to_serializable().compute_definition_hash();
  return std::make_shared<const WorkflowDef>(
      WorkflowDef{"wf", std::nullopt, std::move(root), std::move(index), hash, std::move(tasks)});
}

// Both branches are called in order and each gets the run's input 1. With no join, run returns the
// output of the branch called last, [1, 'b'].
TEST(EngineRun, AForkWithoutJoinPassesTheLastBranchsOutputOn) {
  auto engine_type = workflow_engine_type();
  ASSERT_TRUE(engine_type);
  auto workflow = make_workflow(def_of(fork_without_join({task("a"), task("b")})));
  ASSERT_TRUE(workflow);
  PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
  // PyDict_SetItemString returns 0 on success. The engine type and the workflow become names in
  // __main__ that the Python snippet below can use.
  ASSERT_EQ(PyDict_SetItemString(main, "PyWorkflowEngine", reinterpret_cast<PyObject*>(*engine_type)), 0);
  ASSERT_EQ(PyDict_SetItemString(main, "forked", workflow->get()), 0);

  testing::exec(
      "calls = []\n"
      "result = PyWorkflowEngine().run(forked, 1, {'a': lambda v: calls.append('a') or [v, 'a'],\n"
      "                                            'b': lambda v: calls.append('b') or [v, 'b']})\n");
  // Taking repr of a tuple gives one string that checks both the returned value and the order of
  // the calls.
  OwnedRef result = testing::eval("repr((result, calls))");
  EXPECT_STREQ(PyUnicode_AsUTF8(result.get()), "([1, 'b'], ['a', 'b'])");
}

}  // namespace
}  // namespace tamzel::py
