#pragma once
// The worker form of a task body call: the body registered under a task id
// in the registry dictionaries given to PyWorker.start, called on the
// worker's body thread with the interpreter attached for the call.
#include <memory>
#include <vector>

#include "py/binding/owned_ref.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/execution/executors.hpp"

namespace tamzel::py::worker {

// What a worker's bodies are looked up in: the callers' dictionaries
// themselves (not copies) in the order given, repeats included, and the
// registered workflows, which say whose input is a fork's branch results.
// Released by whichever thread drops the last reference: it attaches to do
// so, unless the interpreter is going away (the references are then left).
struct Registries {
  std::vector<OwnedRef> dicts;
  std::vector<std::shared_ptr<const WorkflowDef>> workflows;

  Registries() = default;
  Registries(const Registries&) = delete;
  Registries& operator=(const Registries&) = delete;
  ~Registries();
};

// Each call attaches the calling thread to the interpreter ("Failed to
// acquire Python GIL" when it is not there or is finalizing), picks the
// first dictionary that contains the task id ("Task '{}' not found in any
// workflow registry" when none does; a containment test that raises counts
// as not found) and calls the body there. A Python exception becomes the
// task's error text, without traceback, also one raised while the input is
// decoded or the output encoded that says nothing about the value, except
// one that is not an Exception (KeyboardInterrupt, SystemExit), from the
// body, its input or output or the lookup, for which the call throws
// WalkStopped. The running task's context is installed by the worker around
// the call.
runtime::executors::SyncTaskExecutor make_worker_body(std::shared_ptr<const Registries> registries);

}  // namespace tamzel::py::worker
