#pragma once
// The parts of a durable run and a resume that happen on the engine's
// runtime, while the calling thread waits detached from the interpreter.
#include <memory>
#include <string_view>

#include "core/base/async.hpp"
#include "core/model/snapshot_status.hpp"
#include "core/model/task_hint.hpp"
#include "persistence/backend.hpp"
#include "py/durable_engine/task_executor.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/error.hpp"

namespace tamzel::py::durable_engine {

using WalkReport = Result<StatusReport, runtime::RuntimeError>;

// Creates the instance (prepare_run), walks it from its first task with the
// durable task executor and finalizes it, every store call under `fence`, the
// run's. `registry` is borrowed for the call; the bodies run on `host`, and
// the walk waits on its interruption's clock.
Async<WalkReport> run_new_instance(persistence::Store& store, std::shared_ptr<const WorkflowDef> def,
                                   std::string_view instance_id, TaskHint first_task, ConflictPolicy policy,
                                   SharedBytes input, PyObject* registry, BodyHost host,
                                   persistence::RunFence& fence);

// Prepares a resume and, when the instance is ready, walks the rest of it and
// finalizes it; otherwise reports the status preparing gave, with the final
// output of an instance that had already completed.
Async<WalkReport> resume_instance(persistence::Store& store, std::shared_ptr<const WorkflowDef> def,
                                  std::string_view instance_id, PyObject* registry, BodyHost host);

}  // namespace tamzel::py::durable_engine
