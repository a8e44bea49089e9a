// The worker's one actor task: wait for a poll tick or a command, poll the
// store, execute what it offers one task after another, and stop only when
// told (a command, or every sender gone).
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/log/log.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/worker/jitter.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using Received = CommandChannel::Received;

}  // namespace

Duration poll_backoff(Duration poll_interval, unsigned failures) {
  Duration wait = std::min(poll_interval, kMaxPollBackoff);
  for (unsigned i = 1; i < failures && wait < kMaxPollBackoff; ++i) {
    wait = std::min(wait.saturating_add(wait), kMaxPollBackoff);
  }
  return wait;
}

namespace {

// Waits `span` unless a command comes first; true when one did.
Async<bool> command_within(const CommandReceiver& commands, Duration span) {
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, steady_span(span));
  auto raced = co_await (commands.ready() || timer.async_wait(boost::asio::use_awaitable));
  co_return raced.index() == 0;
}

}  // namespace

Async<Result<void, RuntimeError>> PooledWorker::run_external_actor_loop(Duration poll_interval,
                                                                        WorkflowMap workflows,
                                                                        TaskExecutor executor,
                                                                        CommandReceiver commands) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  const SteadyTime first_tick =
      steady_after(std::chrono::steady_clock::now(), poll_jitter(worker_id, poll_interval));
  Ticker ticker(co_await boost::asio::this_coro::executor, first_tick, poll_interval);
  // The store takes the interval as a signed count of milliseconds.
  const Duration aging = std::min(aging_interval, control_flow::kMaxWakeDelay);
  const std::vector<DefinitionHash> runnable = registered_hashes(workflows);
  unsigned failed_polls = 0;

  for (;;) {
    // A command already waiting wins over a due tick.
    if (commands.try_receive() != Received::Nothing) {
      TZ_EVENT(Level::Info, kLogTarget, "Worker shutting down", {"worker_id", worker_id});
      co_return Result<void, RuntimeError>();
    }
    if (failed_polls > 0) {
      // The store was unreachable: try again after a growing pause instead
      // of at every tick, and go on by itself once it answers again.
      if (co_await command_within(commands, poll_backoff(poll_interval, failed_polls))) continue;
    } else {
      // Ticks are the only event besides commands so far; a wake-up source
      // would be a third arm of this race.
      auto wait = commands.ready() || ticker.tick();
      if ((co_await std::move(wait)).index() == 0) continue;
      TZ_EVENT(Level::Trace, kLogTarget, "fallback poll tick", {"worker_id", worker_id});
    }

    auto polled = co_await backend->find_runnable_tasks(worker_id, batch_size, aging, tags, runnable);
    if (!polled) {
      ++failed_polls;
      TZ_EVENT(Level::Error, kLogTarget, "poll failed, retrying after a pause", {"worker_id", worker_id},
               {"error", polled.error().display()},
               {"retry_in", log::Debug{poll_backoff(poll_interval, failed_polls).debug_text()}});
      continue;
    }
    failed_polls = 0;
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
      } else {
        // A task that timed out has had its outcome recorded (a retry, or
        // the failed instance) like any other failure; the worker goes on.
        TZ_EVENT(Level::Error, kLogTarget, "task execution failed", {"worker_id", worker_id},
                 {"error", executed.error().message()});
      }
    }
  }
}

std::vector<DefinitionHash> registered_hashes(const WorkflowMap& workflows) {
  std::vector<DefinitionHash> hashes;
  hashes.reserve(workflows.size());
  for (const auto& [hash, workflow] : workflows) hashes.push_back(hash);
  return hashes;
}

}  // namespace tamzel::runtime::worker
