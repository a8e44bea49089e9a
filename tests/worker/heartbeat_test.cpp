// The claim heartbeat and the task deadline while a body runs, with bodies
// on the body thread as Python bodies run, and the body thread's executor.
#include <atomic>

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

class HeartbeatTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }

  // The worker with a short lease, its bodies run on a body thread.
  void use_body_thread(executors::SyncTaskExecutor body, std::optional<Duration> lease) {
    env.worker.claim_ttl = lease;
    env.executor = run_on_body_thread(thread, std::move(body));
  }
  // Opens `gate` once the worker has tried to extend its claim `n` times.
  void open_after_extensions(Gate& gate, std::size_t n) {
    env.store->before = [this, &gate, n](std::string_view op) {
      if (op == "extend_task_claim" && env.store->count(op) >= n) gate.open();
    };
  }

  WorkerEnv env;
  std::shared_ptr<BodyThread> thread = std::make_shared<BodyThread>("test-body");
};

TEST_F(HeartbeatTest, ASlowBodyOnTheBodyThreadKeepsItsClaimAlive) {
  Gate gate;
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

TEST_F(HeartbeatTest, ADeadlineAbandonsABodyThatIsStillRunning) {
  Gate gate;
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        gate.pass();
        return bytes("too late");
      },
      Duration::from_millis(20));
  auto wf = external(timed_task("a", Duration::from_millis(1)));
  env.submit(*wf, "i1", "in");

  // The worker returns while the body is still held at the gate.
  auto result = env.step(*wf);
  EXPECT_EQ(gate.waiting(), 1);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), timed_out_text("a", "1ms"));
  const WorkflowSnapshot failed = env.stored("i1");
  ASSERT_TRUE(failed.state.is<WorkflowSnapshotState::Failed>());
  EXPECT_EQ(failed.state.get_if<WorkflowSnapshotState::Failed>()->error, timed_out_text("a", "1ms"));
  EXPECT_FALSE(env.claimed("i1", "a"));
  EXPECT_EQ(events("Task deadline expired during heartbeat, cancelling").size(), 1u);
  EXPECT_EQ(events("Task timed out via heartbeat — marking workflow failed, shutting down").size(), 1u);

  // The body runs on to its end; what it returns is dropped.
  gate.open();
  thread.reset();
  EXPECT_EQ(env.stored("i1"), failed);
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

TEST_F(HeartbeatTest, WithoutALeaseTheBodyRunsToItsEndWhateverItsDeadline) {
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        wait_until(UtcInstant::now().saturating_add(Duration::from_millis(20)));
        return bytes("finished");
      },
      std::nullopt);
  auto wf = external(timed_task("a", Duration::from_millis(1)));
  env.submit(*wf, "i1", "in");

  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(env.store->count("extend_task_claim"), 0u);
  EXPECT_EQ(env.stored("i1").task_deadline, std::nullopt);
}

TEST_F(HeartbeatTest, RejectedExtensionsAreLoggedAndTheBodyStillFinishes) {
  Gate gate;
  use_body_thread(
      [&](std::string_view, SharedBytes) -> TaskOutcome {
        // Someone else removes the claim while the body runs.
        (void)env.store->inner.release_task_claim_now("i1", tid("a"), "w1");
        gate.pass();
        return bytes("A");
      },
      Duration::from_millis(20));
  open_after_extensions(gate, 2);
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");

  auto result = env.step(*wf);
  const std::string missing = "Snapshot not found: i1:" + tid("a").to_hex();
  ASSERT_FALSE(result.ok()) << "the release after the commit finds no claim";
  EXPECT_EQ(result.error().message(), missing);
  EXPECT_EQ(text_of(*env.stored("i1").get_task_result_bytes(tid("a"))), "A");

  const auto rejected = events("Failed to extend task claim");
  ASSERT_GE(rejected.size(), 1u);
  EXPECT_EQ(rejected[0].fields.back(), "error=" + missing);
  EXPECT_EQ(rejected[0].span_names, (std::vector<std::string>{"workflow", "task"}));
}

// The executor alone, raced against a short timer the way the heartbeat
// races a body against its deadline.
TEST_F(HeartbeatTest, AGivenUpBodyWaitEndsAtOnceAndAQueuedOneNeverRuns) {
  Gate gate;
  std::vector<std::string> ran;
  std::mutex ran_mu;
  auto note = [&](std::string what) {
    std::lock_guard lock(ran_mu);
    ran.push_back(std::move(what));
  };
  executors::TaskExecutor executor = run_on_body_thread(thread, [&](std::string_view id, SharedBytes) -> TaskOutcome {
    note(std::string(id) + " started");
    if (id == "first") gate.pass();
    if (id == "throws") throw std::runtime_error("body blew up");
    note(std::string(id) + " ended");
    return bytes("out");
  });

  auto give_up_soon = [&](std::string id) -> Async<bool> {
    using boost::asio::experimental::awaitable_operators::operator||;
    boost::asio::steady_timer soon(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
    auto race = detail::boxed(executor(id, bytes("in"))) || soon.async_wait(boost::asio::use_awaitable);
    co_return (co_await std::move(race)).index() == 1;
  };
  EXPECT_TRUE(block_on(give_up_soon("first"))) << "the wait for a blocked body ends when given up";
  EXPECT_TRUE(block_on(give_up_soon("queued"))) << "as does the wait for one queued behind it";
  gate.open();

  // A body that throws reaches its waiter as the exception.
  EXPECT_THROW(block_on(executor("throws", bytes("in"))), std::runtime_error);
  thread.reset();
  EXPECT_EQ(ran, (std::vector<std::string>{"first started", "first ended", "throws started"}));
}

}  // namespace
}  // namespace tamzel::runtime::testing
