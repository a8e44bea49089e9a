#pragma once
// The durable engine's task executor: how a durable run or resume reaches a
// Python task body.
#include <memory>
#include <string>

#include "py/binding/py_error.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::py::durable_engine {

// An executor for one walk of instance `instance_id` of `def`. Each call runs
// the body registered under the task id in `registry` (a dict, looked up on
// every call so entries added meanwhile are found) on the thread that drives
// the walk, at the operation's first resumption, which completes it: the
// thread attaches to the interpreter for the call (PyGILState_Ensure) and
// detaches afterwards, with the task's context installed in the engines'
// slot of that thread for the call only. A Python exception becomes the task
// error text without traceback.
//
// `registry` is borrowed: the caller holds a reference for as long as the
// executor or any operation it returned lives (copies of a std::function
// could otherwise not be made without the interpreter).
runtime::executors::TaskExecutor make_task_executor(PyObject* registry, std::shared_ptr<const WorkflowDef> def,
                                                    std::string instance_id);

}  // namespace tamzel::py::durable_engine
