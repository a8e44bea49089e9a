// The worker's one actor task: look for work at once, then wait for a
// command, a poll tick, a wake-up hint or the earliest due time the store
// named; poll the store, execute what it offers one task after another,
// keep looking at once while there is work, and stop only when told (a
// command, or every sender gone).
//
// Being told also stops what the loop is doing on the store (see
// command_channel.hpp): a wait ends at once, and so does a mend of runs
// stored at a join, which claims nothing. A look for work is the one wait
// that may end with claims the store has committed and the worker has not
// heard of yet (the answer on its way back): once begun it runs on to its
// answer for kSettleGrace, whatever the stop, and the claims it brings that
// no body has begun on are let go of before the loop ends, so another
// worker takes those instances at once. A task's store calls end at once
// too, except that a body running is waited for and its result in hand is
// given kSettleGrace to be stored; no body begins once the worker is told
// to stop.
//
// A grace is no bet on how fast the store answers: while it counts, the
// worker asks the store the least question it can (ping), and every answer
// starts the grace afresh, so a store that is slow, loaded or waiting on a
// lock is waited for until it answers the part itself, up to
// kLongestSettle after the stop (a lock held that long, by a migration for
// instance, is no reason for a stop to wait on). Only a store silent for a
// whole grace, which could not take a release either, or one that kept the
// part that long, keeps a claim to its lease (logged); the task then runs
// again later, as after a crash.
#include <algorithm>
#include <chrono>
#include <span>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/graph/fork.hpp"
#include "core/log/log.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/worker/due_wake.hpp"
#include "runtime/worker/jitter.hpp"
#include "runtime/worker/ticker.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

using log::Level;
using Received = CommandChannel::Received;

}  // namespace

Duration poll_backoff(Duration poll_interval, unsigned failures) {
  return doubling_pause(std::min(poll_interval, kFirstPollBackoff), failures, kMaxPollBackoff);
}

namespace {

enum class Woken { Command, Tick, Due, Hint };

// How long a stopped worker still waits for the store to answer a look
// for work or to take what it has in hand (a body's result, claims it will
// not run): ample for a store that answers, short enough that a stop is
// heard within a second when it does not.
constexpr std::chrono::milliseconds kSettleGraceWait{500};
constexpr Duration kSettleGrace = Duration::from_millis(kSettleGraceWait.count());

// Runs `op`, keeping its answer in `answer` the moment it is made. Stop::run
// answers Stopped for an operation the stop cut, also one cut just after
// it answered; a look's answer must reach the loop all the same, since the
// claims it brings are the loop's to let go of.
template <class T>
Async<void> keep_answer(Async<T> op, std::optional<T>& answer) {
  answer.emplace(co_await std::move(op));
}

// Completes at `at`; never without one. A wait that loses the race is
// cancelled, which is no error here.
Async<void> until(std::optional<SteadyTime> at) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, at.value_or(SteadyTime::max()));
  (void)co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// The first of the loop's events: a command, a poll tick, the due time,
// a wake-up hint. Without a wake-up queue only the first three.
Async<Woken> next_event(const CommandReceiver& commands, Ticker& ticker, std::optional<SteadyTime> due,
                        const std::optional<persistence::HintReceiver>& hints) {
  using boost::asio::experimental::awaitable_operators::operator||;
  constexpr Woken kOrder[] = {Woken::Command, Woken::Tick, Woken::Due, Woken::Hint};
  if (!hints) {
    auto first = co_await (commands.ready() || ticker.tick() || until(due));
    co_return kOrder[first.index()];
  }
  auto first = co_await (commands.ready() || ticker.tick() || until(due) || hints->ready());
  co_return kOrder[first.index()];
}

// The rest of a back-off after its first second, over early once an
// announcement arrives (another writer got through, so the store may take
// this worker's calls again). A command ends it too; true then. The caller
// has taken the announcements queued before the pause: only one made during
// it shortens it.
Async<bool> rest_of_backoff(const CommandReceiver& commands, Duration rest,
                            const std::optional<persistence::HintReceiver>& hints) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (!hints) co_return co_await command_within(commands, rest);
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, steady_span(rest));
  auto raced = co_await (commands.ready() || timer.async_wait(boost::asio::use_awaitable) || hints->ready());
  co_return raced.index() == 0;
}

// Takes every queued hint. The due times among them that concern the worker
// are noted; the answer is whether any of the others may name work: a task
// ready now, or a store that has begun to listen anew (and so may have
// missed some).
bool take_hints(const persistence::HintReceiver& hints, DueWake& due, const WorkflowMap& workflows,
                const std::vector<std::string>& tags) {
  bool news = hints.take_listening_anew();
  while (std::optional<persistence::TaskWakeupHint> hint = hints.try_take()) {
    if (hint->due_at) {
      if (workflows.contains(hint->definition_hash) && persistence::tags_allow(hint->tags, tags)) {
        due.learn(*hint->due_at);
      }
    } else {
      news = true;
    }
  }
  return news;
}

}  // namespace

void PooledWorker::log_executed(const ExternalWorkflow& workflow, const AvailableTask& task,
                                const Result<ExecutedTask, RuntimeError>& executed) const {
  // Computed only for an event that is logged.
  auto node_id = [&] { return node_id_of(*workflow.task_index, task.task_id); };
  if (!executed) {
    // A task that timed out has had its outcome recorded (a retry, or the
    // failed instance) like any other failure; the worker goes on.
    TZ_EVENT(Level::Error, kLogTarget, "task execution failed", {"worker_id", worker_id}, {"instance_id", *task.instance_id},
             {"node_id", node_id()}, {"task_id", task.task_id.to_hex()}, {"error", executed.error().message()});
  } else if (executed->completed_here) {
    // Only a body this worker ran and whose completion it stored: a reader
    // following one instance sees each task completed once, by its worker.
    TZ_EVENT(Level::Info, kLogTarget, "completed task", {"worker_id", worker_id}, {"instance_id", *task.instance_id},
             {"node_id", node_id()}, {"task_id", task.task_id.to_hex()});
  }
}

Async<Result<void, RuntimeError>> PooledWorker::run_external_actor_loop(Duration poll_interval,
                                                                        WorkflowMap workflows,
                                                                        TaskExecutor executor,
                                                                        CommandReceiver commands) const {
  // The jitter spreads a fleet's fallback polls over the interval; the
  // first look itself is made at once, so that work stored before the
  // start does not wait for the first tick.
  const SteadyTime first_tick =
      steady_after(std::chrono::steady_clock::now(), poll_jitter(worker_id, poll_interval));
  Ticker ticker(co_await boost::asio::this_coro::executor, first_tick, poll_interval);
  // The store takes the interval as a signed count of milliseconds.
  const Duration aging = std::min(aging_interval, control_flow::kMaxWakeDelay);
  const std::vector<DefinitionHash> runnable = registered_hashes(workflows);
  StaleJoins stale{registered_joins(workflows)};
  // Hints for the tasks that become ready, so that an idle worker starts
  // them at once rather than at its next tick; ticks stay the fallback for
  // every hint that is lost on the way.
  const std::optional<persistence::HintReceiver> hints = backend->subscribe_wakeups();
  DueWake due;
  // What the worker does next. Busy: the last look found work (or the
  // worker has just started), so more may be waiting and it looks again at
  // once. Idle: it waits for a command, a tick, the earliest due time or an
  // announcement. Failing: a store call failed; it waits out a pause that
  // grows with each failure in a row (over early once an announcement
  // arrives during it) and then polls. Whatever woke it, the next task is
  // the one the poll offers: announcements only say when to look, never
  // what to take, so work due by time or of a better priority is never held
  // back by a stream of announced work.
  enum class Mode { Busy, Idle, Failing };
  Mode mode = Mode::Busy;
  unsigned failures = 0;
  // The pause after the last failure: the one its log line announces.
  Duration backoff;
  const auto failed = [&](const BackendError& error) {
    ++failures;
    backoff = poll_backoff(poll_interval, failures);
    TZ_EVENT(Level::Error, kLogTarget, "poll failed, retrying after a pause", {"worker_id", worker_id},
             {"error", error.display()}, {"retry_in", log::Debug{backoff.debug_text()}});
    mode = Mode::Failing;
  };
  // Takes the queued announcements: the ones made so far are covered by the
  // look that follows.
  const auto take_queued_hints = [&] { return hints && take_hints(*hints, due, workflows, tags); };
  bool looked = false;
  const auto first_look_done = [&] {
    if (!std::exchange(looked, true) && on_first_look) on_first_look();
  };
  // A settle retrying a write stops early when the worker is told to stop.
  commands_ = &commands;
  struct Forget {
    const CommandReceiver*& commands;
    ~Forget() { commands = nullptr; }
  } forget{commands_};

  for (;;) {
    // A command already waiting wins over a due tick.
    if (commands.try_receive() != Received::Nothing) {
      TZ_EVENT(Level::Info, kLogTarget, "Worker shutting down", {"worker_id", worker_id});
      co_return Result<void, RuntimeError>();
    }
    if (mode == Mode::Failing) {
      // At least the first second of the pause, so that a worker whose
      // calls keep failing while others' go through asks at most once a
      // second; then the rest, unless an announcement comes meanwhile.
      (void)take_queued_hints();
      const Duration least = std::min(backoff, kFirstPollBackoff);
      if (co_await command_within(commands, least)) continue;
      if (least < backoff && co_await rest_of_backoff(commands, backoff.saturating_sub(least), hints)) continue;
    } else if (mode == Mode::Idle) {
      const std::optional<DueWake::Wake> wake = due.wake_at(UtcInstant::now(), std::chrono::steady_clock::now());
      const Woken woken =
          co_await next_event(commands, ticker, wake ? std::optional(wake->timer) : std::nullopt, hints);
      if (woken == Woken::Command) continue;
      if (woken == Woken::Due) wait_awake_until(wake->look);
      if (woken == Woken::Tick) TZ_EVENT(Level::Trace, kLogTarget, "fallback poll tick", {"worker_id", worker_id});
      // Only due times, still ahead: nothing to look for yet.
      if (woken == Woken::Hint && !take_queued_hints() && !due.has_come(UtcInstant::now())) continue;
    }
    (void)take_queued_hints();
    // Told to stop while it waited: the command is taken at the top, and
    // no look is begun that the stop would have to wait for.
    if (commands.stop().requested()) continue;
    if (looked && stale.pending) {
      if (std::optional<BackendError> error = co_await mend_stale_joins(stale, commands)) {
        failed(*error);
        continue;
      }
      if (commands.stop().requested()) continue;
    }

    const bool first_look = !looked;
    std::optional<persistence::StoreResult<std::vector<AvailableTask>>> answer;
    try {
      co_await run_to_its_answer(commands.stop(), keep_answer(look_for_work(aging, runnable, due), answer));
    } catch (const Stopped&) {
      // Told to stop meanwhile, and the store gave no answer within the
      // grace (an answer that came all the same is used, its claims let go
      // of below). The command is taken at the top.
      if (!answer || !*answer) {
        answer.reset();
        TZ_EVENT(Level::Warn, kLogTarget,
                 "Worker stopped while the store did not answer its look for work; a claim the look took is left to its lease",
                 {"worker_id", worker_id});
      }
    }
    first_look_done();
    if (!answer) continue;
    auto& polled = *answer;
    if (!polled) {
      failed(polled.error());
      continue;
    }
    failures = 0;
    // The first look only polls (see mend_stale_joins): while runs stored
    // at a join wait for their join's tags, the next look follows at once.
    mode = polled->empty() && !(first_look && stale.pending) ? Mode::Idle : Mode::Busy;
    for (auto next = polled->begin(); next != polled->end(); ++next) {
      const AvailableTask& task = *next;
      if (commands.try_receive() != Received::Nothing) {
        TZ_EVENT(Level::Info, kLogTarget, "Worker shutting down mid-batch", {"worker_id", worker_id});
        try {
          co_await run_to_its_answer(commands.stop(), drop_all_unrun(std::span(next, polled->end())));
        } catch (const Stopped&) {
          TZ_EVENT(Level::Warn, kLogTarget,
                   "Worker stopped while the store did not answer; leaving the claims of tasks it will not run to their leases",
                   {"worker_id", worker_id});
        }
        co_return Result<void, RuntimeError>();
      }
      try {
        co_await run_to_its_answer(commands.stop(), take_task(workflows, executor, task));
      } catch (const Stopped&) {
        // What the store had not taken by then is left to the claim's lease:
        // the task runs again later, as after a crash.
        TZ_EVENT(Level::Warn, kLogTarget, "Worker stopped while the store did not answer; leaving the task's claim to its lease",
                 {"worker_id", worker_id}, {"instance_id", *task.instance_id}, {"task_id", task.task_id.to_hex()});
      }
    }
  }
}

bool PooledWorker::told_to_stop() const { return commands_ != nullptr && commands_->stop().requested(); }

namespace {

// `op` under `stop` with the settle grace; what it threw, Stopped
// included, is kept in `failure` instead of leaving, so that it always
// ends the race below as its winner.
Async<void> kept_under(const Stop& stop, Async<void> op, std::exception_ptr& failure) {
  try {
    co_await stop.run(std::move(op), kSettleGrace);
  } catch (...) {
    failure = std::current_exception();
  }
}

// The longest a stop waits for a store that keeps answering its pings.
constexpr std::chrono::seconds kLongestSettle{10};

}  // namespace

Async<void> PooledWorker::run_to_its_answer(const Stop& stop, Async<void> op) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  std::exception_ptr failure;
  co_await (kept_under(stop, std::move(op), failure) || vouch_for_the_store(stop));
  if (failure) std::rethrow_exception(failure);
}

Async<void> PooledWorker::vouch_for_the_store(const Stop& stop) const {
  using boost::asio::experimental::awaitable_operators::operator||;
  co_await stop.heard();
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  constexpr auto grace = kSettleGraceWait;
  const auto longest = std::chrono::steady_clock::now() + kLongestSettle - grace;
  while (std::chrono::steady_clock::now() < longest) {
    bool answered = false;
    {
      // The grace does not count while the question is out: a question
      // that takes long is the store's slowness, not its silence. The
      // question is given a grace of its own.
      const Stop::Hold held = stop.hold();
      timer.expires_after(grace);
      auto asked = co_await (backend->ping() || timer.async_wait(boost::asio::use_awaitable));
      answered = asked.index() == 0 && std::get<0>(asked).ok();
    }
    // Silent: the grace, started afresh as the hold ends, runs out.
    if (!answered) break;
    timer.expires_after(grace / 2);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  timer.expires_at(boost::asio::steady_timer::time_point::max());
  co_await timer.async_wait(boost::asio::use_awaitable);
}

Async<std::optional<BackendError>> PooledWorker::mend_stale_joins(StaleJoins& stale,
                                                                  const CommandReceiver& commands) const {
  std::optional<persistence::StoreResult<bool>> held;
  try {
    held.emplace(co_await commands.stop().run(backend->mend_join_hints(stale.joins)));
  } catch (const Stopped&) {
    // Left as it was: a run it had not mended yet is ready for no poll.
    co_return std::nullopt;
  }
  if (!*held) co_return std::move(*held).error();
  stale.pending = **held;
  co_return std::nullopt;
}

Async<persistence::StoreResult<std::vector<AvailableTask>>> PooledWorker::look_for_work(
    Duration aging, const std::vector<DefinitionHash>& runnable, DueWake& due) const {
  auto polled =
      co_await backend->find_and_claim_runnable_tasks(worker_id, batch_size, aging, tags, runnable, store_claim_ttl());
  if (polled && polled->empty()) {
    // Idle from here: wait for the earliest due time of the instances
    // this worker serves, asked after the poll so that none it moved on
    // is still counted.
    auto next_due = co_await backend->next_due_time(tags, runnable);
    if (next_due) {
      due.replace(*next_due, UtcInstant::now());
    } else {
      polled = Err(std::move(next_due).error());
    }
  }
  co_return polled;
}

Async<void> PooledWorker::take_task(const WorkflowMap& workflows, const TaskExecutor& executor,
                                    const AvailableTask& task) const {
  const auto registered = workflows.find(task.definition_hash);
  if (registered == workflows.end()) {
    co_await drop_unrun(task);
    co_return;
  }
  auto executed = co_await execute_external_task(*registered->second, task.definition_hash, executor, task);
  log_executed(*registered->second, task, executed);
}

Async<void> PooledWorker::drop_all_unrun(std::span<const AvailableTask> tasks) const {
  for (const AvailableTask& task : tasks) co_await drop_unrun(task);
}

std::vector<persistence::JoinHint> registered_joins(const WorkflowMap& workflows) {
  std::vector<persistence::JoinHint> joins;
  for (const auto& [hash, workflow] : workflows) {
    for (TaskHint& hint : graph::join_hints(*workflow->continuation)) joins.push_back({hash, std::move(hint)});
  }
  return joins;
}

std::vector<DefinitionHash> registered_hashes(const WorkflowMap& workflows) {
  std::vector<DefinitionHash> hashes;
  hashes.reserve(workflows.size());
  for (const auto& [hash, workflow] : workflows) hashes.push_back(hash);
  return hashes;
}

}  // namespace tamzel::runtime::worker
