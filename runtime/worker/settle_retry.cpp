// Writes that settle a task, tried again when the store fails them. A body's
// result in hand is worth keeping: dropping it at the first failed save
// leaves the claim to run out its lease, after which the body runs again. So
// a failure of the storage itself (a session ended under the worker, a
// statement cancelled, a server read-only for a moment) is tried again while
// the claim is still the worker's, and a write an earlier attempt stored
// after all (its answer lost with the connection) is recognised rather than
// taken for another writer's.
#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using persistence::SettledSave;
using persistence::StoreResult;

constexpr Duration kFirstSettleRetry = Duration::from_millis(50);
constexpr Duration kMaxSettleRetry = Duration::from_secs(2);
// How long a write is tried again when claims are taken without a lease.
constexpr Duration kSettleRetryWithoutLease = Duration::from_secs(300);

// Whether the storage itself failed, so that the same write may succeed on
// another attempt. Missing data, data that cannot be encoded and refused
// requests answer the same however often they are asked.
bool worth_retrying(const BackendError& error) { return error.kind == BackendError::Kind::Backend; }

}  // namespace

Duration settle_retry_pause(unsigned retry) {
  return doubling_pause(kFirstSettleRetry, retry, kMaxSettleRetry);
}

namespace {

// The retries after a first failure, for as long as the claim may be the
// worker's; raced by the caller against the heartbeat.
struct Retrying {
  const PooledWorker& worker;
  const ActiveTaskClaim& claim;
  const CommandReceiver* commands;
  Duration lease;

  template <class T, class Attempt, class Verdict>
  Async<StoreResult<T>> run(BackendError failure, const Attempt& attempt, const Verdict& verdict) const {
    const SteadyTime give_up_at = steady_after(std::chrono::steady_clock::now(), lease);
    for (unsigned retry = 1;; ++retry) {
      const Duration pause = settle_retry_pause(retry);
      if (steady_after(std::chrono::steady_clock::now(), pause) >= give_up_at) co_return give_up(retry, std::move(failure));
      TZ_EVENT(Level::Warn, kLogTarget, "saving the task's outcome failed, trying again", {"worker_id", worker.worker_id},
               {"instance_id", *claim.instance_id}, {"node_id", claim.node_text()}, {"task_id", claim.task_id.to_hex()},
               {"attempt", retry}, {"error", failure.display()}, {"retry_in", log::Debug{pause.debug_text()}});
      // A stop command ends the pause early: one more attempt is made.
      if (commands != nullptr) {
        (void)co_await command_within(*commands, pause);
      } else {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, steady_span(pause));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
      StoreResult<T> answered = co_await attempt();
      if (answered) {
        StoreResult<std::optional<T>> judged = co_await verdict(*answered);
        if (judged && *judged) co_return std::move(**judged);
        if (!judged) answered = Err(std::move(judged).error());
      }
      if (!worth_retrying(answered.error())) co_return Err(std::move(answered).error());
      failure = std::move(answered).error();
      if (commands != nullptr && commands->has_news()) co_return give_up(retry + 1, std::move(failure));
    }
  }

  Err<BackendError> give_up(unsigned attempts, BackendError failure) const {
    TZ_EVENT(Level::Error, kLogTarget, "saving the task's outcome failed; giving it up", {"worker_id", worker.worker_id},
             {"instance_id", *claim.instance_id}, {"node_id", claim.node_text()}, {"task_id", claim.task_id.to_hex()},
             {"attempts", attempts}, {"error", failure.display()});
    return Err(std::move(failure));
  }
};

// The attempts after a first `failure`, beside the heartbeat, which extends
// the claim at once and then every half lease while the worker waits for
// the store.
template <class T, class Attempt, class Verdict>
Async<StoreResult<T>> retry_beside_heartbeat(const PooledWorker& worker, const ActiveTaskClaim& claim,
                                             const CommandReceiver* commands, BackendError failure,
                                             const Attempt& attempt, const Verdict& verdict) {
  using boost::asio::experimental::awaitable_operators::operator||;
  const Retrying retrying{worker, claim, commands, worker.store_claim_ttl().value_or(kSettleRetryWithoutLease)};
  Async<StoreResult<T>> retried = retrying.run<T>(std::move(failure), attempt, verdict);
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
