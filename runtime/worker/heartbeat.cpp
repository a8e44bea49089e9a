// The claim heartbeat: while a task body runs, the claim's lease is extended
// every half lease, and the body is given up at the task's deadline.
// The body runs on the worker's runtime beside the heartbeat (a Python body
// runs on the body thread and is only awaited here), so both keep going for
// as long as the body takes.
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "runtime/async/object_runtime.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;

// Ends at the deadline itself, not at the heartbeat tick after it: a short
// timeout under a long lease is still a short timeout.
Async<std::optional<RuntimeError>> expire_at(const ActiveTaskClaim& claim, TaskDeadline deadline) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    const UtcInstant now = UtcInstant::now();
    if (now >= deadline.deadline) break;
    // The system clock may be set back while waiting: wake again and look.
    timer.expires_after(steady_span(deadline.deadline.duration_since(now)));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  TZ_EVENT(Level::Warn, kLogTarget, "Task deadline expired during heartbeat, cancelling",
           {"instance_id", *claim.instance_id}, {"task_id", deadline.task_id.to_hex()});
  co_return helpers::task_timed_out(deadline);
}

}  // namespace

Async<std::optional<RuntimeError>> keep_claim_alive(const ActiveTaskClaim& claim, Duration lifetime, Duration first) {
  const Duration period = heartbeat_period(lifetime);
  Ticker ticker(co_await boost::asio::this_coro::executor, steady_after(std::chrono::steady_clock::now(), first),
                period);
  for (;;) {
    co_await ticker.tick();
    TZ_EVENT(Level::Trace, kLogTarget, "Extending task claim via heartbeat", {"instance_id", *claim.instance_id},
             {"task_id", claim.task_id.to_hex()});
    auto extended =
        co_await claim.backend->extend_task_claim(*claim.instance_id, claim.task_id, claim.worker_id, lifetime,
                                                  claim.incarnation);
    if (!extended) {
      if (stop_requested(co_await boost::asio::this_coro::cancellation_state)) co_return std::nullopt;
      TZ_EVENT(Level::Warn, kLogTarget, "Failed to extend task claim", {"instance_id", *claim.instance_id},
               {"task_id", claim.task_id.to_hex()}, {"error", extended.error().display()});
      // The server refusing the extension for the instance's own data (a
      // constraint or a trigger on its claim) refuses every later one: the
      // claim runs its lease rather than be asked for, and logged, at every
      // tick.
      if (helpers::refused_for_the_instance(extended.error())) break;
    }
  }
  // Still never ends by itself: the race it is in ends it.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, SteadyTime::max());
  (void)co_await never.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return std::nullopt;
}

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
  using boost::asio::experimental::awaitable_operators::operator||;
  const std::optional<Duration> lifetime = heartbeat_lifetime();
  // Whichever ends first wins; the others are cancelled. A body abandoned
  // at its deadline is never resumed again. Only what can end the race
  // takes part in it: each watcher costs a timer and, cancelled, an
  // exception, on every task.
  if (!lifetime && !deadline) co_return BodyResult(co_await std::move(body));
  if (!lifetime || !deadline) {
    auto watch = deadline ? expire_at(claim, *deadline)
                          : keep_claim_alive(claim, *lifetime, heartbeat_period(*lifetime));
    auto raced = co_await (detail::boxed(std::move(body)) || std::move(watch));
    if (raced.index() == 0) co_return std::move(*std::get<0>(raced));
    co_return Err(std::move(*std::get<1>(raced)));
  }
  auto raced =
      co_await (detail::boxed(std::move(body)) || expire_at(claim, *deadline) ||
                keep_claim_alive(claim, *lifetime, heartbeat_period(*lifetime)));
  if (raced.index() == 0) co_return std::move(*std::get<0>(raced));
  if (raced.index() == 1) co_return Err(std::move(*std::get<1>(raced)));
  co_return Err(std::move(*std::get<2>(raced)));
}

}  // namespace tamzel::runtime::worker
