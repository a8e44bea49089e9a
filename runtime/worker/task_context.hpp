#pragma once
// The running task's context for code inside its body: installed in the
// calling thread's worker slot around each resumption of the body, and only
// then, so that other work on the worker's thread (the heartbeat, the store)
// never sees it and a body that hands its work to another thread can carry
// it along (body_thread.hpp).
#include "core/base/async.hpp"
#include "core/model/context.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/worker/outcome.hpp"

namespace tamzel::runtime::worker {

// Awaits `body` with `context` installed; an exception escaping the body is
// caught with its payload.
Async<BodyResult> with_task_context(TaskExecutionContext context, Async<executors::TaskOutcome> body);

}  // namespace tamzel::runtime::worker
