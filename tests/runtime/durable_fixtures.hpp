#pragma once
// Durable runs in tests: a clock that only moves when told (or when a wait
// advances it), an asynchronous scripted executor whose bodies may hang
// until cancelled, extra node makers, and a harness that runs the lifecycle
// around the walk as the durable engine does.
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/async/block_on.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/execution/lifecycle.hpp"
#include "tests/runtime/recording_store.hpp"
#include "tests/runtime/walk_fixtures.hpp"

namespace tamzel::runtime::testing {

inline const UtcInstant kT0 = UtcInstant::from_unix(1'900'000'000);

// Reads `current`; a wait moves it forward by the wait and yields once.
class ManualClock final : public Clock {
 public:
  UtcInstant current = kT0;
  std::vector<Duration> slept;

  UtcInstant now() override { return current; }
  void advance(Duration d) { current = current.saturating_add(d); }

  Async<void> sleep_for(Duration d) override {
    slept.push_back(d);
    advance(d);
    const auto executor = co_await boost::asio::this_coro::executor;
    co_await boost::asio::post(executor, boost::asio::use_awaitable);
  }
};

// Runs the scripted bodies asynchronously. A task listed in `hanging` waits
// until its operation is cancelled, and counts the cancellation.
class AsyncScript : public ScriptedBodies {
 public:
  std::set<std::string, std::less<>> hanging;
  int cancelled = 0;

  executors::TaskExecutor executor() {
    return [this](std::string_view task_id, SharedBytes input) { return run(std::string(task_id), std::move(input)); };
  }

 private:
  Async<TaskOutcome> run(std::string task_id, SharedBytes input) {
    const std::string in = record(task_id, input);
    if (hanging.count(task_id)) {
      boost::asio::steady_timer never(co_await boost::asio::this_coro::executor,
                                      boost::asio::steady_timer::time_point::max());
      try {
        co_await never.async_wait(boost::asio::use_awaitable);
      } catch (...) {
        ++cancelled;
        throw;
      }
    }
    co_return answer(task_id, in);
  }
};

inline OwnedNode timed_task(std::string id, Duration timeout, std::optional<RetryPolicy> policy = std::nullopt,
                            OwnedNode next = nullptr) {
  W::Task t;
  t.id = std::move(id);
  t.timeout = timeout;
  t.retry_policy = std::move(policy);
  t.next = std::move(next);
  return make_owned(std::move(t));
}

inline OwnedNode tagged_task(std::string id, std::uint8_t priority, std::vector<std::string> tags,
                             OwnedNode next = nullptr) {
  W::Task t;
  t.id = std::move(id);
  t.priority = priority;
  t.tags = std::move(tags);
  t.next = std::move(next);
  return make_owned(std::move(t));
}

inline OwnedNode timed_signal(std::string id, std::string name, Duration timeout, OwnedNode next = nullptr) {
  W::AwaitSignal n;
  n.signal_id = std::move(id);
  n.signal_name = std::move(name);
  n.timeout = timeout;
  n.next = std::move(next);
  return make_owned(std::move(n));
}

inline RetryPolicy retries(std::uint32_t max, Duration initial = Duration::from_secs(1), float multiplier = 2.0f) {
  RetryPolicy p;
  p.max_retries = max;
  p.initial_delay = initial;
  p.backoff_multiplier = multiplier;
  return p;
}

inline TaskId tid(std::string_view id) { return TaskId::from(id); }

inline const DefinitionHash kDefinition = DefinitionHash(Hash32(crypto::sha256("definition")));

// The lifecycle around the walk, as the durable engine runs it: every
// write of a run stands on what that run last read or wrote.
struct Durable {
  RecordingStore store;
  ManualClock clock;
  AsyncScript script;
  executors::TaskExecutor executor = script.executor();
  std::string id = "inst-1";
  persistence::RunFence fence;

  WorkflowSnapshot start(const WorkflowContinuation& root, std::string_view input) {
    auto prepared = block_on(lifecycle::prepare_run(store, id, kDefinition, root.first_task_hint(),
                                                    ConflictPolicy::Fail, bytes(input), clock, &fence));
    return std::move(prepared).value();
  }

  Result<SharedBytes, RuntimeError> walk(const WorkflowContinuation& root, WorkflowSnapshot& snapshot,
                                         SharedBytes input) {
    return block_on(executors::execute_continuation_with_checkpointing(root, snapshot, std::move(input), store,
                                                                         executor, clock, nullptr, &fence));
  }

  StatusReport finalize(WorkflowSnapshot& snapshot, Result<SharedBytes, RuntimeError> walked) {
    return block_on(lifecycle::finalize_execution(store, snapshot, std::move(walked), clock, &fence)).value();
  }

  // A fresh run to its status.
  StatusReport run(const WorkflowContinuation& root, std::string_view input) {
    WorkflowSnapshot snapshot = start(root, input);
    auto walked = walk(root, snapshot, bytes(input));
    return finalize(snapshot, std::move(walked));
  }

  Result<lifecycle::ResumeOutcome, RuntimeError> prepare_resume() {
    return block_on(lifecycle::prepare_resume(store, id, kDefinition, clock, &fence));
  }

  // A resume to its status: walked and finalized when ready.
  StatusReport resume(const WorkflowContinuation& root) {
    auto outcome = prepare_resume();
    if (!outcome) return {WorkflowStatus::Failed{"resume refused: " + outcome.error().message()}, std::nullopt};
    auto& value = outcome->value;
    if (auto* ready = std::get_if<lifecycle::ResumeOutcome::Ready>(&value)) {
      auto walked = walk(root, ready->snapshot, ready->input);
      return finalize(ready->snapshot, std::move(walked));
    }
    return std::visit(
        [](auto& v) -> StatusReport {
          if constexpr (requires { v.status; }) {
            return {std::move(v.status), std::nullopt};
          } else {
            return {WorkflowStatus::InProgress{}, std::nullopt};
          }
        },
        value);
  }

  WorkflowSnapshot stored() const { return store.stored(id); }
};

template <class Pos>
const Pos* position_is(const WorkflowSnapshot& s) {
  const ExecutionPosition* p = s.state.position();
  return p ? p->get_if<Pos>() : nullptr;
}

inline std::string output_text(const StatusReport& r) { return r.output ? text_of(*r.output) : "<none>"; }

// A loop body's answer: again or done with a value (the leading-byte form).
inline TaskOutcome again(std::string_view value) { return bytes(std::string(1, '\0') + std::string(value)); }
inline TaskOutcome done(std::string_view value) { return bytes(std::string(1, '\1') + std::string(value)); }

}  // namespace tamzel::runtime::testing
