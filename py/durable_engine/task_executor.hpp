#pragma once
// The durable engine's task executor: how a durable run or resume reaches a
// Python task body.
#include <memory>
#include <string>
#include <thread>

#include "py/binding/py_error.hpp"
#include "py/durable_engine/run_interruption.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/async/object_runtime.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::py::durable_engine {

// Where a walk's bodies run: on `thread`, the thread that called run or
// resume and waits for the walk on `runtime`; stopped through
// `interruption`. All three outlive the walk.
struct BodyHost {
  runtime::ObjectRuntime* runtime;
  std::thread::id thread;
  RunInterruption* interruption;
};

// An executor for one walk of instance `instance_id` of `def`. Each call runs
// the body registered under the task id in `registry` (a dict, looked up on
// every call so entries added meanwhile are found) on the host thread
// (ObjectRuntime::run_on): when that thread drives the walk, at the
// operation's first resumption, which completes it, with the runtime lent to
// other callers meanwhile. The thread attaches to the interpreter for the
// call (PyGILState_Ensure) and detaches afterwards, with the task's context
// installed in the engines' slot of that thread for the call only. A Python
// exception becomes the task error text without traceback, except one that
// passes through (PyError::passes_through), from the body or from its
// input's decoding or its output's encoding: that is kept by the
// interruption and the walk stops (WalkStopped). Once the run is stopped,
// no body is called any more.
//
// `registry` is borrowed: the caller holds a reference for as long as the
// executor or any operation it returned lives (copies of a std::function
// could otherwise not be made without the interpreter).
runtime::executors::TaskExecutor make_task_executor(PyObject* registry, std::shared_ptr<const WorkflowDef> def,
                                                    std::string instance_id, BodyHost host);

}  // namespace tamzel::py::durable_engine
