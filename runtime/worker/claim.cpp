/*
 * Deletes a worker's task claim through its store, matched by instance, task, worker and
 * incarnation; release_quietly awaits the same call and drops its result.
 */
#include "runtime/worker/claim.hpp"

namespace tamzel::runtime::worker {

Async<Result<void, RuntimeError>> release(const ActiveTaskClaim& claim) {
  auto released =
      co_await claim.backend->release_task_claim(*claim.instance_id, claim.task_id, claim.worker_id, claim.incarnation);
  if (!released) co_return Err(RuntimeError(std::move(released).error()));
  co_return Result<void, RuntimeError>();
}

Async<void> release_quietly(const ActiveTaskClaim& claim) {
  auto released = co_await release(claim);
  (void)released;
}

}  // namespace tamzel::runtime::worker
