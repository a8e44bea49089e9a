#pragma once
// The run guard: pending cancel and pause requests are applied at the step
// boundaries of a durable run, and an applied one stops the run.
#include <optional>
#include <string_view>

#include "core/base/async.hpp"
#include "core/model/hash32.hpp"
#include "persistence/backend.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::helpers {

// Applies a pending cancel request (recording `at` as the interrupted task),
// else a pending pause request, through the store's own check operation,
// which marks the stored snapshot. An applied cancel fails with
// WorkflowError::Cancelled, an applied pause with WorkflowError::Paused;
// neither carries the reason or the requester, which are read back from the
// stored snapshot by whoever reports the status. A cancel request wins: the
// pause request then stays pending. The look is one of the run's calls
// (RunWrites::apply_requests); a store failure is a Backend error once it
// has failed for as long as those are tried.
Async<WalkStatus> check_guards(RunWrites& calls, std::string_view instance_id, std::optional<TaskId> at);

// save_checkpoint, then the guards unless the store saw no request pending
// as it wrote the save. Either way the guards are checked as of the save, so
// a task step right after it needs no probe of its own (GuardBefore); a
// request stored while the save is written is met by the next guards that
// do look, before the task after that one runs.
Async<WalkStatus> save_checkpoint_and_check_guards(RunWrites& writes, const WorkflowSnapshot& snapshot);

}  // namespace tamzel::runtime::helpers
