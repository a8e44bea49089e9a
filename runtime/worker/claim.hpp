#pragma once
// The worker's hold on the one task it has claimed: made right after a
// successful claim, borrowed by the heartbeat while the body runs, and
// consumed by a release. A claim dropped without release stays in the store
// until its lease ends (for ever when it was stored without one).
#include <memory>
#include <string>

#include "core/base/async.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "persistence/backend.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::worker {

struct ActiveTaskClaim {
  std::string worker_id;
  std::shared_ptr<persistence::Store> backend;
  std::shared_ptr<const std::string> instance_id;
  TaskId task_id;
  // The instance claimed: the claim's extensions and release touch no
  // claim on an instance that replaced it under the same id.
  persistence::Incarnation incarnation;
  // The task's id as its workflow writes it, for log events; empty when
  // unknown (then the hash's hex form is logged).
  std::string node_id;

  // node_id, or the task id's hex form.
  std::string node_text() const { return node_id.empty() ? task_id.to_hex() : node_id; }
};

// Deletes the claim from the store; a failure is the store's error. The
// claim is borrowed: callers hold it in their own frame while they await.
// (Taken by value, the copy in the coroutine frame at times met an invalid
// free as GCC 12 destroyed the frame, aborting the process.)
Async<Result<void, RuntimeError>> release(const ActiveTaskClaim& claim);
// The same, any failure dropped without a word.
Async<void> release_quietly(const ActiveTaskClaim& claim);

}  // namespace tamzel::runtime::worker
