// The worker's one actor task: wait for a poll tick or a command, poll the
// store, execute what it offers one task after another, and stop when told,
// when a task times out for good, or when a poll fails.
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/worker/jitter.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;

bool is_timeout(const RuntimeError& error) {
  const WorkflowError* stop = error.workflow();
  return stop && stop->as<WorkflowError::TaskTimedOut>();
}

}  // namespace

Async<Result<void, RuntimeError>> PooledWorker::run_external_actor_loop(Duration poll_interval,
                                                                        WorkflowMap workflows,
                                                                        TaskExecutor executor,
                                                                        CommandReceiver commands) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  using Received = CommandChannel::Received;
  const SteadyTime first_tick =
      steady_after(std::chrono::steady_clock::now(), poll_jitter(worker_id, poll_interval));
  Ticker ticker(co_await boost::asio::this_coro::executor, first_tick, poll_interval);
  // The store takes the interval as a signed count of milliseconds.
  const Duration aging = std::min(aging_interval, control_flow::kMaxWakeDelay);

  for (;;) {
    // A command already waiting wins over a due tick.
    if (commands.try_receive() != Received::Nothing) {
      TZ_EVENT(Level::Info, kLogTarget, "Worker shutting down", {"worker_id", worker_id});
      co_return Result<void, RuntimeError>();
    }
    // No store here delivers wake-up hints (the PostgreSQL listener's queue
    // has no reader), so the loop finds its work by polling alone.
    auto wait = commands.ready() || ticker.tick();
    if ((co_await std::move(wait)).index() == 0) continue;
    TZ_EVENT(Level::Trace, kLogTarget, "fallback poll tick", {"worker_id", worker_id});

    auto polled = co_await backend->find_available_tasks(worker_id, batch_size, aging, tags);
    if (!polled) co_return Err(RuntimeError(std::move(polled).error()));
    for (const AvailableTask& task : *polled) {
      if (commands.try_receive() != Received::Nothing) {
        TZ_EVENT(Level::Info, kLogTarget, "Worker shutting down mid-batch", {"worker_id", worker_id});
        co_return Result<void, RuntimeError>();
      }
      const auto registered = workflows.find(task.definition_hash);
      if (registered == workflows.end()) continue;
      auto executed = co_await execute_external_task(*registered->second, task.definition_hash, executor, task);
      if (executed) {
        TZ_EVENT(Level::Info, kLogTarget, "completed task", {"worker_id", worker_id});
      } else if (is_timeout(executed.error())) {
        TZ_EVENT(Level::Error, kLogTarget, "Task timed out — worker shutting down", {"worker_id", worker_id},
                 {"error", executed.error().message()});
        co_return Result<void, RuntimeError>();
      } else {
        TZ_EVENT(Level::Error, kLogTarget, "task execution failed", {"worker_id", worker_id},
                 {"error", executed.error().message()});
      }
    }
  }
}

}  // namespace tamzel::runtime::worker
