// Writes that settle a task, tried again when the store fails them. A body's
// result in hand is worth keeping: dropping it at the first failed save
// leaves the claim to run out its lease, after which the body runs again. So
// a failure of the storage itself (a session ended under the worker, a
// statement cancelled, a server read-only for a moment) is tried again while
// the claim is still the worker's, and a write an earlier attempt stored
// after all (its answer lost with the connection) is recognised rather than
// taken for another writer's. The loop itself is the one a durable run's
// saves go through too (runtime/async/write_retry.hpp).
#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "runtime/async/write_retry.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using persistence::SettledSave;
using persistence::StoreResult;

// The retries after a first failure, for as long as the claim may be the
// worker's, raced against the heartbeat, which extends the claim at once
// and then every half lease while the worker waits for the store. A stop
// command ends a pause early (one more attempt is made) and the retries
// after that attempt.
template <class T, class Attempt, class Verdict>
Async<StoreResult<T>> retry_beside_heartbeat(const PooledWorker& worker, const ActiveTaskClaim& claim,
                                             const CommandReceiver* commands, BackendError failure,
                                             const Attempt& attempt, const Verdict& verdict) {
  using boost::asio::experimental::awaitable_operators::operator||;
  WriteRetry retry{worker.store_claim_ttl().value_or(kWriteRetryWithoutLease)};
  retry.pause = [commands](Duration pause) -> Async<void> {
    if (commands != nullptr) {
      (void)co_await command_within(*commands, pause);
      co_return;
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, steady_span(pause));
    co_await timer.async_wait(boost::asio::use_awaitable);
  };
  if (commands != nullptr) retry.stop_early = [commands] { return commands->has_news(); };
  retry.on_retry = [&](unsigned n, const BackendError& error, Duration retry_in) {
    TZ_EVENT(Level::Warn, kLogTarget, "saving the task's outcome failed, trying again", {"worker_id", worker.worker_id},
             {"instance_id", *claim.instance_id}, {"node_id", claim.node_text()}, {"task_id", claim.task_id.to_hex()},
             {"attempt", n}, {"error", error.display()}, {"retry_in", log::Debug{retry_in.debug_text()}});
  };
  retry.on_give_up = [&](unsigned attempts, const BackendError& error) {
    TZ_EVENT(Level::Error, kLogTarget, "saving the task's outcome failed; giving it up", {"worker_id", worker.worker_id},
             {"instance_id", *claim.instance_id}, {"node_id", claim.node_text()}, {"task_id", claim.task_id.to_hex()},
             {"attempts", attempts}, {"error", error.display()});
  };
  Async<StoreResult<T>> retried = retry.run<T>(std::move(failure), attempt, verdict);
  const std::optional<Duration> lifetime = worker.heartbeat_lifetime();
  if (!lifetime) co_return co_await std::move(retried);
  auto raced = co_await (detail::boxed(std::move(retried)) || keep_claim_alive(claim, *lifetime, Duration()));
  // The heartbeat never ends by itself.
  co_return std::move(*std::get<0>(raced));
}

}  // namespace

Async<Result<SettledSave, RuntimeError>> PooledWorker::write_settle(const ActiveTaskClaim& claim,
                                                                   const WorkflowSnapshot& written, ClaimFence& fence,
                                                                   persistence::ClaimAfterSave after,
                                                                   const SettleAttempt& attempt) const {
  co_await pause_before_save();
  // Every attempt at this write carries the same mark, and no other write
  // does.
  fence.mark = persistence::SettleMark::fresh();
  StoreResult<SettledSave> saved = co_await attempt();
  if (saved || !worth_retrying(saved.error())) {
    if (!saved) co_return Err(RuntimeError(std::move(saved).error()));
    co_return *saved;
  }
  // A later attempt finding the fence failed may be looking at what an
  // earlier one stored: the store tells by the write's mark, which no other
  // writer's write carries, whatever has become of the instance since.
  auto verdict = [&](const SettledSave& answer) -> Async<StoreResult<std::optional<SettledSave>>> {
    if (answer.written) co_return std::optional(answer);
    auto held = co_await backend->holds_settled_write(written.instance_id, *fence.mark);
    if (!held) co_return Err(std::move(held).error());
    if (!*held) co_return std::optional(answer);
    TZ_EVENT(Level::Debug, kLogTarget, "an earlier attempt had saved the task's outcome",
             {"instance_id", *claim.instance_id}, {"node_id", claim.node_text()}, {"task_id", claim.task_id.to_hex()});
    // Which version that attempt wrote is unknown: later saves under the
    // claim compare the stored state instead.
    fence.stored_version.reset();
    // A store that writes and releases in two steps may have stopped
    // between them.
    if (after == persistence::ClaimAfterSave::Release) co_await release_quietly(claim);
    co_return std::optional(SettledSave{.written = true, .requests_may_wait = true});
  };
  saved = co_await retry_beside_heartbeat<SettledSave>(*this, claim, commands_, std::move(saved).error(), attempt,
                                                       verdict);
  if (!saved) co_return Err(RuntimeError(std::move(saved).error()));
  co_return *saved;
}

}  // namespace tamzel::runtime::worker
