#include <functional>

#include <gtest/gtest.h>

#include "tests/log/log_fixture.hpp"
#include "tests/runtime/durable_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

std::string timed_out(std::string_view task, std::string_view after) {
  return "Task '" + tid(task).to_hex() + "' timed out after " + std::string(after);
}

std::vector<const TaskRetryState*> saved_retries(const RecordingStore& store, std::string_view task) {
  std::vector<const TaskRetryState*> out;
  for (const auto& s : store.saved) {
    if (const TaskRetryState* r = s.get_retry_state(tid(task))) out.push_back(r);
  }
  return out;
}

class DurableTaskStepTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }
  Durable d;
};

TEST_F(DurableTaskStepTest, FailuresAreRecordedSavedAndWaitedOutUntilThePolicyIsUsedUp) {
  auto root = task("t", nullptr, retries(2, Duration::from_secs(1), 2.0f));
  d.script.bodies["t"] = [](std::string_view) { return fail("boom"); };
  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{"boom"}));
  EXPECT_EQ(d.script.inputs_of("t"), (std::vector<std::string>{"in", "in", "in"}));
  EXPECT_EQ(d.clock.slept, (std::vector<Duration>{Duration::from_secs(1), Duration::from_secs(2)}));

  // Each record is saved before its wait.
  const auto records = saved_retries(d.store, "t");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]->attempts, 1u);
  EXPECT_EQ(records[0]->last_error, "boom");
  EXPECT_EQ(records[0]->last_failed_worker, std::nullopt);
  EXPECT_EQ(records[0]->next_retry_at, kT0.saturating_add(Duration::from_secs(1)));
  EXPECT_EQ(records[1]->attempts, 2u);
  EXPECT_EQ(records[1]->next_retry_at, kT0.saturating_add(Duration::from_secs(3)));
  EXPECT_TRUE(d.stored().task_retries.empty()) << "failing the run clears them";

  const auto events = log::testing::test_log().recorder->events("Retrying task (checkpointing)");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].target, "tamzel_runtime::execution::helpers");
  EXPECT_EQ(events[1].fields,
            (std::vector<std::string>{"task_id=t", "attempt=2", "max_retries=2",
                                      "next_retry_at=" + kT0.saturating_add(Duration::from_secs(3)).display(),
                                      "error=boom"}));
  EXPECT_EQ(events[1].span_names, (std::vector<std::string>{"workflow", "task"}));
}

// A failing body runs max_retries + 1 times (once without a policy), on the
// main path, inside a fork branch and as a loop body alike.
TEST_F(DurableTaskStepTest, RunsOfAFailingTaskByPolicy) {
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
    std::size_t runs;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, 1},
      {"max_retries 0", retries(0, Duration::from_millis(10)), 1},
      {"max_retries 1", retries(1, Duration::from_millis(10)), 2},
      {"max_retries 3", retries(3, Duration::from_millis(10)), 4},
  };
  struct Place {
    const char* name;
    std::function<OwnedNode(OwnedNode)> around;
  };
  const Place places[] = {
      {"main path", [](OwnedNode t) { return t; }},
      {"fork branch", [](OwnedNode t) {
         std::vector<OwnedNode> branches;
         branches.push_back(std::move(t));
         return fork(std::move(branches), task("join"));
       }},
      {"loop body", [](OwnedNode t) { return loop("loop", std::move(t), 3, OnMaxPolicy::Fail); }},
  };
  for (const auto& place : places) {
    for (const auto& c : cases) {
      Durable run;
      auto root = place.around(task("t", nullptr, c.policy));
      run.script.bodies["t"] = [](std::string_view) { return fail("boom"); };
      EXPECT_EQ(run.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{"boom"}))
          << place.name << ", " << c.name;
      EXPECT_EQ(run.script.calls.size(), c.runs) << place.name << ", " << c.name;
    }
  }
}

TEST_F(DurableTaskStepTest, RecoveredTaskClearsItsRecordAndMovesOn) {
  auto root = task("t", task("u"), retries(3, Duration::from_millis(10)));
  d.script.script("t", {[] { return fail("flaky"); }, [] { return ok("T"); }});
  EXPECT_EQ(output_text(d.run(*root, "in")), "T>u");
  const WorkflowSnapshot& after_t = d.store.saved[d.store.saved.size() - 3];
  EXPECT_EQ(text_of(*after_t.get_task_result_bytes(tid("t"))), "T");
  EXPECT_EQ(after_t.get_retry_state(tid("t")), nullptr);
}

TEST_F(DurableTaskStepTest, ResumedStepRunsAtOnceAndCountsOnFromTheStoredAttempts) {
  auto root = task("t", nullptr, retries(2, Duration::from_secs(1), 2.0f));
  d.script.bodies["t"] = [](std::string_view) { return fail("boom"); };
  d.run(*root, "in");
  // As if the process had stopped during the first retry wait.
  const WorkflowSnapshot* waiting = nullptr;
  for (const auto& s : d.store.saved) {
    if (s.get_retry_state(tid("t"))) {
      waiting = &s;
      break;
    }
  }
  ASSERT_NE(waiting, nullptr);
  d.store.put(*waiting);
  d.script.calls.clear();
  d.clock.slept.clear();

  EXPECT_EQ(d.resume(*root).status, WorkflowStatus(WorkflowStatus::Failed{"boom"}));
  EXPECT_EQ(d.script.calls.size(), 2u);
  EXPECT_EQ(d.clock.slept, std::vector<Duration>{Duration::from_secs(2)}) << "no wait before the first run";
}

TEST_F(DurableTaskStepTest, TaskStillRunningAtItsDeadlineIsAbandoned) {
  auto root = timed_task("slow", Duration::from_secs(1));
  d.script.hanging.insert("slow");
  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{timed_out("slow", "1s")}));
  EXPECT_EQ(d.script.cancelled, 1);
  // Half of the second left, checked at once and then every half second.
  EXPECT_EQ(d.clock.slept, (std::vector<Duration>{Duration::from_millis(500), Duration::from_millis(500)}));
  EXPECT_EQ(d.store.saved[1].task_deadline,
            (TaskDeadline{tid("slow"), kT0.saturating_add(Duration::from_secs(1)), 1000}));
  for (const auto& s : d.store.saved) EXPECT_EQ(s.get_task_result(tid("slow")), nullptr);
}

TEST_F(DurableTaskStepTest, ExceptionEscapingABodyIsNotHeldBackByItsDeadline) {
  auto root = timed_task("t", Duration::from_secs(10));
  d.script.bodies["t"] = [](std::string_view) -> TaskOutcome { throw std::runtime_error("escaped"); };
  WorkflowSnapshot s = d.start(*root, "in");
  EXPECT_THROW((void)d.walk(*root, s, bytes("in")), std::runtime_error);
  EXPECT_LE(d.clock.slept.size(), 1u);
}

TEST_F(DurableTaskStepTest, TimeoutsAreRetriedLikeAnyFailure) {
  auto root = timed_task("slow", Duration::from_secs(1), retries(1, Duration::from_millis(10)));
  d.script.hanging.insert("slow");
  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{timed_out("slow", "1s")}));
  EXPECT_EQ(d.script.cancelled, 2);
  const auto records = saved_retries(d.store, "slow");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0]->last_error, timed_out("slow", "1s"));
}

TEST_F(DurableTaskStepTest, ZeroTimeoutFailsEveryAttemptBeforeTheBodyRuns) {
  auto root = timed_task("t", Duration(), retries(1, Duration::from_millis(10)));
  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{timed_out("t", "0ns")}));
  EXPECT_TRUE(d.script.calls.empty());
  const auto records = saved_retries(d.store, "t");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back()->attempts, 1u);
}

// A body is not cut short while it keeps the thread (a Python body never
// is), so its result may arrive after its deadline: wherever the task
// stands, such a result has timed out, and that failure is retried like any
// other. The manual clock moves only inside the bodies, so "late" and "in
// time" are exact.
TEST_F(DurableTaskStepTest, AResultArrivingAtOrAfterTheDeadlineTimesOutWhereverTheTaskStands) {
  using Make = std::function<OwnedNode(OwnedNode)>;
  struct Place {
    const char* name;
    Make around;
    std::vector<std::string> spans;  // those a retry is logged in
  };
  const auto in_fork = [](OwnedNode t) {
    std::vector<OwnedNode> branches;
    branches.push_back(std::move(t));
    return fork(std::move(branches));
  };
  const auto in_loop = [](OwnedNode t) { return loop("loop", std::move(t), 3, OnMaxPolicy::Fail); };
  const Place places[] = {
      {"main path", [](OwnedNode t) { return t; }, {"workflow", "task"}},
      {"fork branch", in_fork, {"workflow", "fork"}},
      {"keyed branch chain",
       [](OwnedNode t) {
         std::vector<std::pair<std::string, OwnedNode>> chains;
         chains.emplace_back("k", std::move(t));
         return branch("route", std::move(chains));
       },
       {"workflow"}},
      {"loop body", in_loop, {"workflow", "workflow", "task"}},
      {"loop body in a fork branch", [&](OwnedNode t) { return in_fork(in_loop(std::move(t))); },
       {"workflow", "fork", "loop"}},
      {"child workflow", [](OwnedNode t) { return child("kid", std::move(t)); }, {"workflow", "workflow", "task"}},
      {"child workflow in a fork branch", [&](OwnedNode t) { return in_fork(child("kid", std::move(t))); },
       {"workflow", "fork"}},
  };
  const std::string late = timed_out("t", "1s");
  // One attempt: how long the body takes, and whether it answers or fails.
  struct Attempt {
    Duration takes;
    bool fails;
  };
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
    std::vector<Attempt> attempts;
    std::optional<std::string> failure;  // none: the run completes
    std::size_t runs;
  };
  const Duration second = Duration::from_secs(1);
  const Duration just_under = Duration::from_millis(999);
  const Case cases[] = {
      {"in time", std::nullopt, {{just_under, false}}, std::nullopt, 1},
      {"at the deadline", std::nullopt, {{second, false}}, late, 1},
      {"late, no policy", std::nullopt, {{Duration::from_secs(2), false}}, late, 1},
      {"late, then in time", retries(1, Duration::from_millis(10)),
       {{Duration::from_secs(2), false}, {Duration(), false}}, std::nullopt, 2},
      {"late twice", retries(1, Duration::from_millis(10)), {{Duration::from_secs(2), false}}, late, 2},
      {"failing late", std::nullopt, {{Duration::from_secs(2), true}}, late, 1},
      {"failing in time", std::nullopt, {{just_under, true}}, "boom", 1},
  };
  for (const auto& place : places) {
    for (const auto& c : cases) {
      log::testing::test_log().clear();
      Durable run;
      auto root = place.around(timed_task("t", second, c.policy));
      run.script.bodies["route::key_fn"] = [](std::string_view) { return ok(R"("k")"); };
      std::vector<std::function<TaskOutcome()>> script;
      for (const Attempt& a : c.attempts) {
        script.push_back([&run, a] {
          run.clock.advance(a.takes);
          // A loop body's answer ends its loop; elsewhere it is any output.
          return a.fails ? fail("boom") : done("out");
        });
      }
      run.script.script("t", std::move(script));
      const StatusReport report = run.run(*root, "in");
      const std::string where = std::string(place.name) + ", " + c.name;
      const WorkflowStatus expected = c.failure ? WorkflowStatus(WorkflowStatus::Failed{*c.failure})
                                                : WorkflowStatus(WorkflowStatus::Completed{});
      EXPECT_EQ(report.status.debug_text(), expected.debug_text()) << where;
      EXPECT_EQ(run.script.inputs_of("t").size(), c.runs) << where;
      // A late result is dropped, never stored for a later walk to find.
      if (c.failure) {
        EXPECT_EQ(run.stored().get_task_result(tid("t")), nullptr) << where;
      }
      // Every retry here follows a late result, logged where the task ran.
      std::vector<std::string> errors;
      for (const auto& event : log::testing::test_log().recorder->events("Retrying task (checkpointing)")) {
        errors.push_back(event.fields.back());
        EXPECT_EQ(event.span_names, place.spans) << where;
      }
      EXPECT_EQ(errors, std::vector<std::string>(c.runs - 1, "error=" + late)) << where;
    }
  }
}

// A branch walk works on a copy of the stored snapshot, which may still hold
// the deadline of a task that was running when an earlier run stopped.
TEST_F(DurableTaskStepTest, BranchTaskWithoutTimeoutIgnoresADeadlineLeftInTheStore) {
  std::vector<OwnedNode> branches;
  branches.push_back(task("bt"));
  auto root = fork(std::move(branches));
  WorkflowSnapshot s = d.start(*root, "in");
  d.store.change(d.id, [](WorkflowSnapshot& x) { x.set_task_deadline(tid("other"), Duration(), kT0); });
  // The run walks the instance as it reads it now.
  s = d.store.inner.load_snapshot_fenced_now(d.id, d.fence).value();
  d.clock.advance(Duration::from_secs(1));
  auto out = d.walk(*root, s, bytes("in"));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(text_of(*out), "in>bt");
}

// A storage failure interrupts the run without deciding it: the instance
// stays as its last save left it and a resume goes on from there. A call
// fails the run only once it has failed for as long as it is tried again,
// a request look as a save.
TEST_F(DurableTaskStepTest, StoreFailuresInterruptTheRunAndLeaveItToResume) {
  struct Case {
    const char* op;
    int nth;  // counted from the walk's start
  };
  const Case cases[] = {{"check_and_cancel", 1}, {"check_and_pause", 2}, {"save_snapshot", 1}};
  for (const auto& c : cases) {
    Durable run;
    auto root = tasks({"a", "b"});
    WorkflowSnapshot s = run.start(*root, "in");
    run.store.fail_from(c.op, c.nth);
    auto out = run.walk(*root, s, bytes("in"));
    ASSERT_FALSE(out) << c.op;
    EXPECT_EQ(out.error().message(), "Backend error: injected failure") << c.op;
    auto finalized = block_on(lifecycle::finalize_execution(run.store, s, std::move(out), run.clock));
    ASSERT_FALSE(finalized) << c.op;
    EXPECT_EQ(finalized.error().message(), "Backend error: injected failure") << c.op;
    EXPECT_TRUE(run.stored().state.is<WorkflowSnapshotState::InProgress>()) << c.op;

    run.store.heal();
    const StatusReport resumed = run.resume(*root);
    EXPECT_TRUE(resumed.status.is<WorkflowStatus::Completed>()) << c.op;
    EXPECT_EQ(text_of(*resumed.output), "in>a>b") << c.op;
  }
}

}  // namespace
}  // namespace tamzel::runtime::testing
