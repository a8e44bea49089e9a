// The claim heartbeat: while a task body runs, the claim's lease is extended
// every half lease and the task's deadline is checked at the same ticks.
// The body runs on the worker's runtime beside the heartbeat (a Python body
// runs on the body thread and is only awaited here), so both keep going for
// as long as the body takes.
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "runtime/async/object_runtime.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;

RuntimeError timed_out(const TaskDeadline& deadline) {
  return WorkflowError(WorkflowError::TaskTimedOut{deadline.task_id, Duration::from_millis(deadline.timeout_ms)});
}

// Ends only when a tick finds the deadline passed; a failed extension is
// logged and the next tick tries again.
Async<std::optional<RuntimeError>> keep_alive(const ActiveTaskClaim& claim, std::optional<TaskDeadline> deadline,
                                              Duration lifetime) {
  Ticker ticker(co_await boost::asio::this_coro::executor, std::chrono::steady_clock::now(),
                heartbeat_period(lifetime));
  // The first tick is due at once; it only starts the schedule.
  co_await ticker.tick();
  for (;;) {
    co_await ticker.tick();
    if (deadline && UtcInstant::now() >= deadline->deadline) {
      TZ_EVENT(Level::Warn, kLogTarget, "Task deadline expired during heartbeat, cancelling",
               {"instance_id", *claim.instance_id}, {"task_id", deadline->task_id.to_hex()});
      co_return timed_out(*deadline);
    }
    TZ_EVENT(Level::Trace, kLogTarget, "Extending task claim via heartbeat", {"instance_id", *claim.instance_id},
             {"task_id", claim.task_id.to_hex()});
    auto extended =
        co_await claim.backend->extend_task_claim(*claim.instance_id, claim.task_id, claim.worker_id, lifetime);
    if (!extended) {
      TZ_EVENT(Level::Warn, kLogTarget, "Failed to extend task claim", {"instance_id", *claim.instance_id},
               {"task_id", claim.task_id.to_hex()}, {"error", extended.error().display()});
    }
  }
}

}  // namespace

Duration heartbeat_period(Duration lifetime) {
  const std::uint32_t odd_second = (lifetime.secs % 2 == 1) ? 500'000'000u : 0u;
  return Duration(lifetime.secs / 2, lifetime.nanos / 2 + odd_second);
}

std::optional<Duration> PooledWorker::store_claim_ttl() const {
  if (!claim_ttl || *claim_ttl > control_flow::kMaxWakeDelay) return std::nullopt;
  return claim_ttl;
}

std::optional<Duration> PooledWorker::heartbeat_lifetime() const {
  const std::optional<Duration> lifetime = store_claim_ttl();
  // A lease whose half is zero could not drive the ticker.
  if (!lifetime || heartbeat_period(*lifetime).is_zero()) return std::nullopt;
  return lifetime;
}

Async<Result<BodyResult, RuntimeError>> PooledWorker::run_with_heartbeat(const ActiveTaskClaim& claim,
                                                                         std::optional<TaskDeadline> deadline,
                                                                         Async<BodyResult> body) const {
  TZ_EVENT(Level::Debug, kLogTarget, "running task with heartbeat");
  const std::optional<Duration> lifetime = heartbeat_lifetime();
  if (!lifetime) co_return co_await std::move(body);
  using boost::asio::experimental::awaitable_operators::operator||;
  // Whichever ends first wins; the other is cancelled. A body abandoned at
  // its deadline is never resumed again.
  auto race = detail::boxed(std::move(body)) || keep_alive(claim, std::move(deadline), *lifetime);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) co_return std::move(*std::get<0>(raced));
  co_return Err(std::move(*std::get<1>(raced)));
}

}  // namespace tamzel::runtime::worker
