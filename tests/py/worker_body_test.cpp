// How a worker reaches a Python task body: the registries searched in order,
// the error texts of a failed call, and the input of a fork's join task.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "py/flow/flow_builder.hpp"
#include "py/flow/workflow.hpp"
#include "py/worker/task_executor.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using testing::eval;
using worker::Registries;

// Fixture: the Python script runs once for the whole suite, but each test gets a fresh worker body
// built in SetUp over the same live dictionaries and the one built workflow.
class WorkerBody : public ::testing::Test {
 protected:
  // The builder type must be placed in __main__ before the script runs, because the script calls
  // PyFlowBuilder by name.
  static void SetUpTestSuite() {
    auto builder = flow_builder_type();
    ASSERT_TRUE(builder);
    PyObject* main = PyModule_GetDict(PyImport_AddModule("__main__"));
    ASSERT_EQ(PyDict_SetItemString(main, "PyFlowBuilder", reinterpret_cast<PyObject*>(*builder)), 0);
    // 'a' is in both dictionaries with different results (1 gives 2 from first, 101 from second),
    // so a test can tell which registry answered; Quiet's __str__ itself raises; the fork's join
    // task is 'j'.
    testing::exec(R"(

def bad(value):
    raise ValueError('bad input')

class Quiet(Exception):
    def __str__(self):
        raise RuntimeError('no text')

def quiet(value):
    raise Quiet()

first = {'a': lambda v: v + 1}
second = {'a': lambda v: v + 100, 'b': bad, 'q': quiet, 'j': lambda v: v, 'x': lambda v: v}
builder = PyFlowBuilder('forked')
builder.add_fork([[('l', None)], [('r', None)]], 'j')
forked = builder.build()
)");
  }

  void SetUp() override {
    auto registries = std::make_shared<Registries>();
    // The push order is the search order: first is tried before second.
    registries->dicts.push_back(eval("first"));
    registries->dicts.push_back(eval("second"));
    // The registered workflow is what marks 'j' as a fork's join, which changes how its input is
    // read.
    registries->workflows.push_back(read_workflow(eval("forked").get()).value());
    body = worker::make_worker_body(std::move(registries));
  }

  // The output text, or "error: " and the failure's text.
  std::string call(std::string_view task_id, std::string_view input) {
    auto outcome = body(task_id, share(to_bytes(input)));
    // A failure becomes text, so each expectation is a single string comparison.
    if (!outcome) return "error: " + outcome.error()->message();
    return std::string(as_text(*outcome.value()));
  }

  runtime::executors::SyncTaskExecutor body;
};

TEST_F(WorkerBody, TheFirstRegistryHoldingTheTaskWins) {
  EXPECT_EQ(call("a", "1"), "2");
  // 'x' is missing from first, so the search falls through to second.
  EXPECT_EQ(call("x", "\"only in the second\""), "\"only in the second\"");
  EXPECT_EQ(call("missing", "1"), "error: Task 'missing' not found in any workflow registry");
  // The dictionaries are the callers' own: what is added later is found.
  testing::exec("first['missing'] = lambda v: 'found'");
  EXPECT_EQ(call("missing", "1"), "\"found\"");
}

TEST_F(WorkerBody, ARaisingBodyGivesItsTextWithoutTraceback) {
  // The error text is the exception type's name and its str(), with no traceback lines.
  EXPECT_EQ(call("b", "1"), "error: ValueError: bad input");
  // When str() of the exception raises, a fixed placeholder stands in for the text, and the body
  // still reports a failure rather than throwing.
  EXPECT_EQ(call("q", "1"), "error: Quiet: <exception str() failed>");
  EXPECT_TRUE(testing::take_exception().empty()) << "no Python exception is left pending";
}

TEST_F(WorkerBody, AJoinTaskOfARegisteredForkGetsTheBranchResults) {
  const std::string branch_results = R"([["l","1"],["r","2"]])";
  // Each branch's text is parsed as JSON and keyed by branch name, so "1" becomes the number 1
  // under "l".
  EXPECT_EQ(call("j", branch_results), R"({"l": 1, "r": 2})");
  // A task that is not a join gets the same list parsed as ordinary JSON, here written back with a
  // space after each separator.
  EXPECT_EQ(call("x", branch_results), R"([["l", "1"], ["r", "2"]])") << "any other task reads plain data";
}

}  // namespace
}  // namespace tamzel::py
