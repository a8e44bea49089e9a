#include "runtime/worker/claim.hpp"

namespace tamzel::runtime::worker {

Async<Result<void, RuntimeError>> release(ActiveTaskClaim claim) {
  auto released = co_await claim.backend->release_task_claim(*claim.instance_id, claim.task_id, claim.worker_id);
  if (!released) co_return Err(RuntimeError(std::move(released).error()));
  co_return Result<void, RuntimeError>();
}

Async<void> release_quietly(ActiveTaskClaim claim) { (void)co_await release(std::move(claim)); }

}  // namespace tamzel::runtime::worker
