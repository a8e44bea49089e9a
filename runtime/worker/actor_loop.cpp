// The worker's one actor task: wait for a command, a poll tick or a wake-up
// hint, run the hinted task or poll the store, execute what it offers one
// task after another, keep looking at once while there is work, and stop
// only when told (a command, or every sender gone).
#include <algorithm>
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

namespace {

enum class Woken { Command, Tick, Hint };

// The first of the loop's three events, looked at in this order: a command,
// a poll tick, a wake-up hint. Without a wake-up queue only the first two.
Async<Woken> next_event(const CommandReceiver& commands, Ticker& ticker,
                        const std::optional<persistence::HintReceiver>& hints) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (!hints) {
    auto first = co_await (commands.ready() || ticker.tick());
    co_return first.index() == 0 ? Woken::Command : Woken::Tick;
  }
  auto first = co_await (commands.ready() || ticker.tick() || hints->ready());
  if (first.index() == 0) co_return Woken::Command;
  co_return first.index() == 1 ? Woken::Tick : Woken::Hint;
}

}  // namespace

bool RecentClaims::contains(std::string_view instance_id, const TaskId& task_id) const {
  return std::any_of(keys_.begin(), keys_.end(),
                     [&](const Key& k) { return k.task_id == task_id && k.instance_id == instance_id; });
}

void RecentClaims::add(std::string instance_id, TaskId task_id) {
  if (keys_.size() == kRemembered) keys_.pop_front();
  keys_.push_back(Key{std::move(instance_id), task_id});
}

Async<bool> PooledWorker::run_hinted(const persistence::TaskWakeupHint& hint, const WorkflowMap& workflows,
                                     const TaskExecutor& executor) const {
  const auto registered = workflows.find(hint.definition_hash);
  if (registered == workflows.end() || !persistence::tags_allow(hint.tags, tags)) co_return false;
  auto found = co_await backend->find_hinted_task(hint);
  if (!found) {
    // A failed look-up is no reason to stop: the poll that follows goes
    // through the same store, and its failure is handled there.
    TZ_EVENT(Level::Error, kLogTarget, "hinted task execution failed", {"worker_id", worker_id},
             {"error", RuntimeError(std::move(found).error()).message()});
    co_return false;
  }
  if (!found->has_value()) co_return false;
  auto executed = co_await execute_external_task(*registered->second, hint.definition_hash, executor, **found);
  if (executed) {
    TZ_EVENT(Level::Info, kLogTarget, "completed hinted task", {"worker_id", worker_id});
  } else {
    TZ_EVENT(Level::Error, kLogTarget, "hinted task execution failed", {"worker_id", worker_id},
             {"error", executed.error().message()});
  }
  co_return true;
}

Async<Result<void, RuntimeError>> PooledWorker::run_external_actor_loop(Duration poll_interval,
                                                                        WorkflowMap workflows,
                                                                        TaskExecutor executor,
                                                                        CommandReceiver commands) const {
  const SteadyTime first_tick =
      steady_after(std::chrono::steady_clock::now(), poll_jitter(worker_id, poll_interval));
  Ticker ticker(co_await boost::asio::this_coro::executor, first_tick, poll_interval);
  // The store takes the interval as a signed count of milliseconds.
  const Duration aging = std::min(aging_interval, control_flow::kMaxWakeDelay);
  const std::vector<DefinitionHash> runnable = registered_hashes(workflows);
  // Hints for the tasks that become ready, so that an idle worker starts
  // them at once rather than at its next tick; ticks stay the fallback for
  // every hint that is lost on the way.
  const std::optional<persistence::HintReceiver> hints = backend->subscribe_wakeups();
  unsigned failed_polls = 0;
  // The last round ran a task: more may be waiting, so the worker looks
  // again at once instead of waiting for an event.
  bool busy = false;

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
    } else if (!busy) {
      const Woken woken = co_await next_event(commands, ticker, hints);
      if (woken == Woken::Command) continue;
      if (woken == Woken::Tick) TZ_EVENT(Level::Trace, kLogTarget, "fallback poll tick", {"worker_id", worker_id});
    }

    // A hint names a task that became ready; the worker's own settles
    // announce the tasks it has already gone on with, which it skips.
    if (hints) {
      std::optional<persistence::TaskWakeupHint> hint;
      while ((hint = hints->try_take()) && recent_claims_.contains(hint->instance_id, hint->task_id)) {
      }
      if (hint) {
        busy = true;
        // One that is gone or taken sends the worker to poll, unless a
        // fresher hint is already queued.
        if (co_await run_hinted(*hint, workflows, executor) || hints->size() > 0) continue;
      }
    }

    auto polled =
        co_await backend->find_and_claim_runnable_tasks(worker_id, batch_size, aging, tags, runnable, store_claim_ttl());
    if (!polled) {
      ++failed_polls;
      busy = false;
      TZ_EVENT(Level::Error, kLogTarget, "poll failed, retrying after a pause", {"worker_id", worker_id},
               {"error", polled.error().display()},
               {"retry_in", log::Debug{poll_backoff(poll_interval, failed_polls).debug_text()}});
      continue;
    }
    failed_polls = 0;
    busy = !polled->empty();
    for (auto next = polled->begin(); next != polled->end(); ++next) {
      const AvailableTask& task = *next;
      if (commands.try_receive() != Received::Nothing) {
        TZ_EVENT(Level::Info, kLogTarget, "Worker shutting down mid-batch", {"worker_id", worker_id});
        for (; next != polled->end(); ++next) co_await drop_unrun(*next);
        co_return Result<void, RuntimeError>();
      }
      const auto registered = workflows.find(task.definition_hash);
      if (registered == workflows.end()) {
        co_await drop_unrun(task);
        continue;
      }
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
