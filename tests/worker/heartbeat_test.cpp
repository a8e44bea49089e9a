// The claim heartbeat and the task deadline while a body runs, with bodies
// on the body thread as Python bodies run, and the body thread's executor.
#include <algorithm>
#include <atomic>
#include <functional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "core/model/context.hpp"
#include "runtime/worker/body_thread.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/worker/worker_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using worker::BodyThread;
using worker::run_on_body_thread;

std::vector<log::testing::RecordedEvent> events(std::string_view message) {
  return log::testing::test_log().recorder->events(message);
}

std::string timed_out_text(std::string_view task, std::string_view after) {
  return "Task '" + tid(task).to_hex() + "' timed out after " + std::string(after);
}

// A task timeout for bodies that must be running when it passes: far
// beyond the time a body thread takes to start a body on a loaded machine,
// so only a body that never starts (queued behind one held at a gate)
// meets it before it began.
constexpr Duration kTakenUpWithin = Duration::from_secs(2);
constexpr std::string_view kTakenUpWithinText = "2s";

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }
  // A test that failed midway may leave a body held at the gate; the body
  // thread is joined when the test ends, so the body must be let go first.
  void TearDown() override { gate.open(); }

  // The worker with a short lease, its bodies run on a body thread.
  void use_body_thread(executors::SyncTaskExecutor body, std::optional<Duration> lease) {
    env.worker.claim_ttl = lease;
    env.executor = run_on_body_thread(thread, std::move(body));
  }
  // Opens `gate` as the n-th extension counted from when `counting` turns
  // true (from the first, without one) is asked for: the heartbeat asks for
  // one at a time, so the ones before it have been made and logged by then.
  void open_after_extensions(Gate& gate, std::size_t n, const std::atomic<bool>* counting = nullptr) {
    env.store->before = [&gate, n, counting, seen = std::size_t{0}](std::string_view op) mutable {
      if (op == "extend_task_claim" && (counting == nullptr || counting->load()) && ++seen >= n) gate.open();
    };
  }

  // Declared first, so it outlives the body thread: an abandoned body may
  // still be leaving the gate when a test ends, and the thread is joined
  // (with the body done) before the gate goes.
  Gate gate;
  std::atomic<bool> claim_released = false;
  WorkerEnv env;
  std::shared_ptr<BodyThread> thread = std::make_shared<BodyThread>("test-body", worker::new_worker_mark());
};

TEST_F(HeartbeatTest, ASlowBodyOnTheBodyThreadKeepsItsClaimAlive) {
  std::optional<TaskExecutionContext> seen;
  use_body_thread(
      [&](std::string_view task_id, SharedBytes input) -> TaskOutcome {
        seen = current_task_context();
        gate.pass();
        return bytes(text_of(input) + ">" + std::string(task_id));
      },
      Duration::from_millis(20));
  open_after_extensions(gate, 2);
  auto wf = external(tasks({"a"}));
  env.submit(*wf, "i1", "in");

  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_GE(env.store->count("extend_task_claim"), 2u);
  ASSERT_TRUE(seen.has_value()) << "the context travels to the thread that runs the body";
  EXPECT_EQ(*seen->instance_id, "i1");
  EXPECT_EQ(*seen->task_id, "a");
  EXPECT_FALSE(env.claimed("i1", "a"));
  EXPECT_TRUE(events("Failed to extend task claim").empty());
}

TEST_F(HeartbeatTest, ADeadlineAbandonsABodyThatIsStillRunningAtTheDeadlineItself) {
  // A long lease and a shorter timeout: the body is given up at its
  // deadline, not at the first heartbeat tick half a lease later (no
  // extension is made before the worker returns).
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        gate.pass();
        return bytes("too late");
      },
      Duration::from_secs(20));
  auto wf = external(timed_task("a", kTakenUpWithin));
  env.submit(*wf, "i1", "in");

  // The worker returns while the body is still held at the gate.
  auto result = env.step(*wf);
  EXPECT_EQ(gate.waiting(), 1);
  EXPECT_EQ(env.store->count("extend_task_claim"), 0u) << "given up before the first heartbeat tick";
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), timed_out_text("a", kTakenUpWithinText));
  const WorkflowSnapshot failed = env.stored("i1");
  ASSERT_TRUE(failed.state.is<WorkflowSnapshotState::Failed>());
  EXPECT_EQ(failed.state.get_if<WorkflowSnapshotState::Failed>()->error, timed_out_text("a", kTakenUpWithinText));
  EXPECT_FALSE(env.claimed("i1", "a"));
  EXPECT_EQ(events("Task deadline expired during heartbeat, cancelling").size(), 1u);
  EXPECT_EQ(events("Task timed out via heartbeat — marking workflow failed").size(), 1u);

  // The body runs on to its end; what it returns is dropped.
  gate.open();
  thread.reset();
  EXPECT_EQ(env.stored("i1"), failed);
}

// The deadline passes while an extension is in flight (held by the store
// until the worker stops it). Stopping it is the worker's own doing: the
// extension it cut short is no failure to warn of. The first extension
// starts half a short lease in; the deadline lies far beyond that, so the
// worker is at the deadline with the extension held however late a loaded
// machine runs it.
TEST_F(HeartbeatTest, AnExtensionCutShortAtTheDeadlineIsNoFailure) {
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        gate.pass();
        return bytes("too late");
      },
      Duration::from_millis(20));
  env.store->hold_extensions = true;
  auto wf = external(timed_task("a", kTakenUpWithin));
  env.submit(*wf, "i1", "in");

  auto result = env.step(*wf);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), timed_out_text("a", kTakenUpWithinText));
  EXPECT_EQ(env.store->count("extend_task_claim"), 1u) << "the deadline passed during the first extension";
  EXPECT_EQ(events("Task deadline expired during heartbeat, cancelling").size(), 1u);
  EXPECT_TRUE(events("Failed to extend task claim").empty());
  gate.open();
}

TEST_F(HeartbeatTest, ATimedOutTaskWithARetryLeftIsScheduledAgain) {
  env.worker.claim_ttl = Duration::from_millis(20);
  env.script.hanging.insert("a");
  auto wf = external(timed_task("a", Duration::from_millis(1), retries(1, Duration::from_millis(1))));
  env.submit(*wf, "i1", "in");

  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::InProgress{}));
  EXPECT_EQ(env.script.cancelled, 1) << "the abandoned body's wait is cancelled";
  const WorkflowSnapshot s = env.stored("i1");
  ASSERT_NE(s.get_retry_state(tid("a")), nullptr);
  EXPECT_EQ(s.get_retry_state(tid("a"))->last_error, timed_out_text("a", "1ms"));
  EXPECT_EQ(s.task_deadline, std::nullopt);
  EXPECT_FALSE(env.claimed("i1", "a"));
}

TEST_F(HeartbeatTest, TheRetryOfAnAbandonedBodyRunsWithoutWaitingBehindIt) {
  std::atomic<int> calls = 0;
  use_body_thread(
      [&](std::string_view, SharedBytes input) -> TaskOutcome {
        if (calls++ == 0) gate.pass();
        return bytes(text_of(input) + ">done");
      },
      Duration::from_millis(400));
  auto wf = external(timed_task("a", kTakenUpWithin, retries(1, Duration::from_millis(1))));
  env.submit(*wf, "i1", "in");

  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::InProgress{}));
  wait_until(env.stored("i1").get_retry_state(tid("a"))->next_retry_at);
  // The first body still holds its thread at the gate. Had the retry queued
  // behind it, it could not start before the gate opens, and its own
  // deadline would pass and fail the instance.
  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(gate.waiting(), 1);
  EXPECT_EQ(text_of(env.stored("i1").state.get_if<WorkflowSnapshotState::Completed>()->final_output), "in>done");
  gate.open();
}

TEST_F(HeartbeatTest, WithoutALeaseNothingIsExtendedButTheDeadlineStillHolds) {
  // The body is held until the step has returned, so only the deadline can
  // end the step, however late a loaded machine runs its timer.
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        gate.pass();
        return bytes("finished");
      },
      std::nullopt);
  auto wf = external(timed_task("a", Duration::from_millis(1)));
  env.submit(*wf, "i1", "in");

  auto result = env.step(*wf);
  gate.open();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), timed_out_text("a", "1ms"));
  EXPECT_EQ(env.store->count("extend_task_claim"), 0u);
  EXPECT_EQ(env.stored("i1").task_deadline, std::nullopt);
}

TEST_F(HeartbeatTest, RejectedExtensionsAreLoggedAndTheBodyStillFinishes) {
  // Counted from the claim's removal: the heartbeat may make extensions,
  // which succeed, before a loaded machine starts the body's thread.
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        // Someone else removes the claim while the body runs.
        (void)env.store->inner.release_task_claim_now("i1", tid("a"), "w1");
        claim_released = true;
        gate.pass();
        return bytes("A");
      },
      Duration::from_millis(20));
  open_after_extensions(gate, 2, &claim_released);
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");

  // The claim is gone by the time the body ends: its result is discarded
  // rather than saved by a worker that no longer holds the task.
  const std::string missing = "Snapshot not found: i1:" + tid("a").to_hex();
  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::InProgress{}));
  EXPECT_EQ(env.stored("i1").get_task_result(tid("a")), nullptr);

  const auto rejected = events("Failed to extend task claim");
  ASSERT_GE(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].fields.back(), "error=" + missing);
  EXPECT_EQ(rejected[0].span_names, (std::vector<std::string>{"workflow", "task"}));
}

// An extension the server refuses for the instance's own data (a trigger
// or a constraint on its claim) would be refused at every tick: it is asked
// for, and logged, once, and the body runs on to its end (here its
// deadline, some hundred ticks of the short lease later).
TEST_F(HeartbeatTest, AnExtensionTheServerRefusesIsAskedForOnce) {
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        gate.pass();
        return bytes("too late");
      },
      Duration::from_millis(20));
  env.store->fail("extend_task_claim", 1,
                  BackendError::refused_by_server("error returned from database: no extension of this claim"));
  auto wf = external(timed_task("a", kTakenUpWithin));
  env.submit(*wf, "i1", "in");

  auto result = env.step(*wf);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), timed_out_text("a", kTakenUpWithinText));
  EXPECT_EQ(env.store->count("extend_task_claim"), 1u);
  EXPECT_EQ(events("Failed to extend task claim").size(), 1u);
  gate.open();
}

// The executor alone, raced against a short timer the way the heartbeat
// races a body against its deadline.
TEST_F(HeartbeatTest, AGivenUpBodyRunsOnWhileTheNextOnesRunAndAQueuedOneNeverRuns) {
  Gate blocker_gate;
  std::vector<std::string> ran;
  std::mutex ran_mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(ran_mu);
    ran.push_back(std::move(what));
  };
  executors::TaskExecutor executor = run_on_body_thread(thread, [&](std::string_view id, SharedBytes) -> TaskOutcome {
    note(std::string(id) + " started");
    if (id == "first") gate.pass();
    if (id == "blocker") blocker_gate.pass();
    if (id == "throws") throw std::runtime_error("body blew up");
    note(std::string(id) + " ended");
    return bytes("out");
  });

  auto poll = [](std::function<bool()> until) -> Async<void> {
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!until()) {
      tick.expires_after(std::chrono::milliseconds(1));
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
  };
  // Races the body's wait against `ready()`, polled every millisecond.
  auto give_up_once = [&](std::string id, std::function<bool()> ready) -> Async<bool> {
    using boost::asio::experimental::awaitable_operators::operator||;
    auto race = detail::boxed(executor(id, bytes("in"))) || poll(std::move(ready));
    co_return (co_await std::move(race)).index() == 1;
  };
  EXPECT_TRUE(block_on(give_up_once("first", [&] { return gate.waiting() == 1; })))
      << "the wait for a blocked body ends when given up";
  // The abandoned body still holds its thread; the next one does not wait.
  EXPECT_TRUE(block_on(executor("next", bytes("in"))).ok());
  EXPECT_EQ(gate.waiting(), 1);

  // A body given up while it waits behind a running one never runs.
  auto queue_behind_blocker = [&]() -> Async<bool> {
    using boost::asio::experimental::awaitable_operators::operator&&;
    auto given_up_while_queued = [&]() -> Async<bool> {
      co_await poll([&] { return blocker_gate.waiting() == 1; });
      const bool given_up = co_await give_up_once("queued", [] { return true; });
      blocker_gate.open();
      co_return given_up;
    };
    auto both = co_await (detail::boxed(executor("blocker", bytes("in"))) && given_up_while_queued());
    co_return std::get<1>(both);
  };
  EXPECT_TRUE(block_on(queue_behind_blocker()));
  gate.open();

  // A body that throws reaches its waiter as the exception.
  EXPECT_THROW(block_on(executor("throws", bytes("in"))), std::runtime_error);
  // The last owner gone, the abandoned body is waited for.
  executor = nullptr;
  thread.reset();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"blocker ended", "blocker started", "first ended", "first started",
                                           "next ended", "next started", "throws started"}));
}

}  // namespace
}  // namespace tamzel::runtime::testing
