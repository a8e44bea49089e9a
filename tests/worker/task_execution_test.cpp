// One task from the poll to its settled outcome, against the in-memory store
// with a scripted asynchronous executor.
#include <gtest/gtest.h>

#include "core/model/context.hpp"
#include "persistence/backend_kind.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/worker/worker_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using persistence::SignalKind;

WorkflowStatus in_progress() { return WorkflowStatus::InProgress{}; }
WorkflowStatus completed() { return WorkflowStatus::Completed{}; }

std::vector<log::testing::RecordedEvent> events(std::string_view message) {
  return log::testing::test_log().recorder->events(message);
}

class WorkerTaskTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }
  WorkerEnv env;
};

TEST_F(WorkerTaskTest, AChainRunsTaskByTaskToCompletion) {
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");

  EXPECT_EQ(env.step(*wf).value(), in_progress());
  WorkflowSnapshot after_a = env.stored("i1");
  EXPECT_EQ(*position_of(after_a), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(text_of(*after_a.get_task_result_bytes(tid("a"))), "in>a");
  EXPECT_FALSE(env.claimed("i1", "a")) << "the claim is released after the commit";

  EXPECT_EQ(env.step(*wf).value(), completed());
  const WorkflowSnapshot finished = env.stored("i1");
  const auto* done = finished.state.get_if<WorkflowSnapshotState::Completed>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(text_of(done->final_output), "in>a>b");
  EXPECT_EQ(env.script.task_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(env.poll().empty());
  EXPECT_EQ(events("Workflow complete").size(), 1u);
}

TEST_F(WorkerTaskTest, TheBodySeesItsTaskContextAndNothingElseDoes) {
  auto metadata = std::make_shared<const std::string>(R"({"team":"ops"})");
  auto wf = external(tagged_task("a", 2, {"gpu"}), "billing", metadata);
  env.submit(*wf, "i1", "in");
  std::optional<TaskExecutionContext> seen;
  env.script.bodies["a"] = [&](std::string_view) {
    seen = current_task_context();
    return ok("done");
  };
  ASSERT_TRUE(env.step(*wf).ok());

  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen->workflow_id, "billing");
  EXPECT_EQ(*seen->instance_id, "i1");
  EXPECT_EQ(*seen->task_id, "a");
  EXPECT_EQ(seen->metadata.priority, 2);
  EXPECT_EQ(seen->metadata.tags, std::vector<std::string>{"gpu"});
  EXPECT_EQ(seen->workflow_metadata_json, metadata);
  EXPECT_FALSE(current_task_context().has_value()) << "the context is gone once the body is done";
}

TEST_F(WorkerTaskTest, TasksThatAreNotRunAndLeaveTheClaimAlone) {
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");
  persistence::AvailableTask offered = env.poll().at(0);

  // Another definition's hash.
  auto mismatch = block_on(env.worker.execute_external_task(*wf, DefinitionHash(), env.executor, offered));
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().message(), "Workflow definition mismatch: expected hash '" + DefinitionHash().to_hex() +
                                            "', found '" + kDefinition.to_hex() + "'");

  // A task the registered workflow does not know.
  auto other = external(task("x"));
  auto unknown = env.execute(*other, offered);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message(), "Task '" + tid("a").to_hex() + "' not found in registry");
  EXPECT_EQ(events("Task does not exist in workflow").size(), 1u);

  // Another worker holds the task.
  ASSERT_TRUE(env.store->inner.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(60)).value().has_value());
  EXPECT_EQ(env.execute(*wf, offered).value(), in_progress());

  EXPECT_TRUE(env.script.calls.empty());
  EXPECT_EQ(env.store->count("claim_task"), 1u) << "only the last case reached the claim";
  EXPECT_EQ(env.stored("i1"), *offered.snapshot);
}

TEST_F(WorkerTaskTest, AStaleOfferForATaskAnotherWorkerFinishedIsNotRunAgain) {
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");
  persistence::AvailableTask stale = env.poll().at(0);
  ASSERT_TRUE(env.step(*wf).ok());  // the task runs (as if on another worker) and its claim is released
  const WorkflowSnapshot moved_on = env.stored("i1");

  EXPECT_EQ(env.execute(*wf, stale).value(), in_progress());
  EXPECT_EQ(env.script.task_ids(), std::vector<std::string>{"a"});
  EXPECT_EQ(env.stored("i1"), moved_on) << "the old copy must not overwrite the newer state";
  EXPECT_FALSE(env.claimed("i1", "a"));
}

// A worker stopped after saving a task's result but before the instance moved
// on (the result is stored, the position still at the task): the next worker
// finishes it from the stored result without running the body again.
TEST_F(WorkerTaskTest, TakingOverALapsedClaimIsLoggedWithItsInstanceNodeAndFormerHolder) {
  auto wf = external(tasks({"a", "b"}));
  for (const char* id : {"dropped", "replaced", "fresh"}) env.submit(*wf, id, "in");
  const UtcInstant long_ago = UtcInstant::now().saturating_sub(Duration::from_secs(60));
  // A holder that died long ago: the poll drops its lease before the claim.
  ASSERT_TRUE(env.store->inner.claim_task_now("dropped", tid("a"), "crashed", Duration::from_secs(1), long_ago)
                  .value()
                  .has_value());
  std::vector<persistence::AvailableTask> offered = env.poll();
  ASSERT_EQ(offered.size(), 3u);
  // One whose lease lapsed after the poll: the claim itself replaces it.
  ASSERT_TRUE(env.store->inner.claim_task_now("replaced", tid("a"), "stalled", Duration::from_secs(1), long_ago)
                  .value()
                  .has_value());
  for (const auto& task : offered) ASSERT_EQ(env.execute(*wf, task).value(), in_progress()) << *task.instance_id;
  // The instances' next tasks are claimed afresh.
  while (!env.poll().empty()) ASSERT_TRUE(env.step(*wf).ok());

  std::vector<std::vector<std::string>> taken;
  for (const auto& e : events("took over a lapsed claim")) {
    EXPECT_EQ(e.level, log::Level::Info);
    EXPECT_EQ(e.target, "tamzel_runtime::worker");
    taken.push_back(e.fields);
  }
  std::sort(taken.begin(), taken.end());
  const std::string a = "task_id=" + tid("a").to_hex();
  EXPECT_EQ(taken, (std::vector<std::vector<std::string>>{
                       {"worker_id=w1", "instance_id=dropped", "node_id=a", a, "previous_worker=crashed"},
                       {"worker_id=w1", "instance_id=replaced", "node_id=a", a, "previous_worker=stalled"},
                   }));
}

TEST_F(WorkerTaskTest, AResultSavedBeforeTheWorkerStoppedIsMovedOnFrom) {
  struct Case {
    const char* name;
    bool with_successor;
    WorkflowStatus expected;
  };
  const Case cases[] = {
      {"the last task", false, WorkflowStatus::Completed{}},
      {"a task with a successor", true, WorkflowStatus::InProgress{}},
  };
  for (const auto& c : cases) {
    WorkerEnv run;
    auto wf = external(c.with_successor ? tasks({"a", "b"}) : tasks({"a"}));
    run.submit(*wf, "i1", "in");
    run.store->change("i1", [](WorkflowSnapshot& s) {
      s.update_position(ExecutionPosition::AtTask{tid("a")});
      s.mark_task_completed(tid("a"), bytes("saved"));
    });
    const auto offered = run.poll();
    ASSERT_EQ(offered.size(), 1u) << c.name;
    EXPECT_EQ(run.execute(*wf, offered.front()).value(), c.expected) << c.name;
    EXPECT_TRUE(run.script.calls.empty()) << c.name << ": the body ran already";
    const WorkflowSnapshot s = run.stored("i1");
    if (const auto* done = s.state.get_if<WorkflowSnapshotState::Completed>()) {
      EXPECT_EQ(text_of(done->final_output), "saved") << c.name;
    } else {
      EXPECT_EQ(*position_of(s), ExecutionPosition(ExecutionPosition::AtTask{tid("b")})) << c.name;
    }
    EXPECT_FALSE(run.claimed("i1", "a")) << c.name;
  }
}

TEST_F(WorkerTaskTest, PendingRequestsAreAppliedRightAfterTheClaim) {
  struct Case {
    const char* name;
    bool cancel;
    bool pause;
    WorkflowStatus expected;
    bool pause_left_pending;
  };
  const Case cases[] = {
      {"cancel", true, false, WorkflowStatus::Cancelled{"why", "ops"}, false},
      {"pause", false, true, WorkflowStatus::Paused{"why", "ops"}, false},
      {"cancel wins over pause", true, true, WorkflowStatus::Cancelled{"why", "ops"}, true},
  };
  for (const auto& c : cases) {
    WorkerEnv run;
    auto wf = external(tasks({"a", "b"}));
    run.submit(*wf, "i1", "in");
    persistence::AvailableTask offered = run.poll().at(0);
    if (c.cancel) run.store->request("i1", SignalKind::Cancel, "why", "ops");
    if (c.pause) run.store->request("i1", SignalKind::Pause, "why", "ops");

    EXPECT_EQ(run.execute(*wf, offered).value(), c.expected) << c.name;
    EXPECT_TRUE(run.script.calls.empty()) << c.name;
    EXPECT_FALSE(run.claimed("i1", "a")) << c.name;
    EXPECT_EQ(run.store->pending("i1", SignalKind::Pause), c.pause_left_pending) << c.name;
    if (c.cancel) {
      const WorkflowSnapshot stored = run.stored("i1");
      const auto* cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
      ASSERT_NE(cancelled, nullptr) << c.name;
      EXPECT_EQ(cancelled->interrupted_at_task, tid("a")) << c.name;
    }
  }
}

TEST_F(WorkerTaskTest, RequestsStoredWhileTheTaskRunsApplyAfterItsResultIsSaved) {
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");
  env.script.bodies["a"] = [&](std::string_view) {
    env.store->request("i1", SignalKind::Cancel, "late", "ops");
    return ok("A");
  };
  EXPECT_EQ(env.step(*wf).value(), WorkflowStatus(WorkflowStatus::Cancelled{"late", "ops"}));
  const WorkflowSnapshot stored = env.stored("i1");
  const auto* cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->interrupted_at_task, std::nullopt);
  EXPECT_EQ(text_of(cancelled->completed_tasks.at(tid("a")).output), "A");
  EXPECT_EQ(events("Workflow was cancelled after task completion").size(), 1u);
}

TEST_F(WorkerTaskTest, FailuresAreRetriedByPolicyAndPickedUpOnceDue) {
  auto wf = external(task("a", task("b"), retries(2, Duration::from_millis(1), 1.0f)));
  env.submit(*wf, "i1", "in");
  env.script.script("a", {[] { return fail("flaky"); }, [] { return fail("flaky"); }, [] { return ok("A"); }});

  for (std::uint32_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(env.step(*wf).value(), in_progress());
    const WorkflowSnapshot s = env.stored("i1");
    const TaskRetryState* record = s.get_retry_state(tid("a"));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->attempts, attempt);
    EXPECT_EQ(record->last_error, "flaky");
    EXPECT_EQ(record->last_failed_worker, "w1");
    EXPECT_FALSE(env.claimed("i1", "a"));
    // The next poll offers the task only once its retry time has come.
    EXPECT_TRUE(env.poll_at(record->next_retry_at.saturating_sub(Duration(0, 1))).empty());
    wait_until(record->next_retry_at);
  }
  EXPECT_EQ(env.step(*wf).value(), in_progress());
  const WorkflowSnapshot s = env.stored("i1");
  EXPECT_EQ(s.get_retry_state(tid("a")), nullptr) << "success clears the record";
  EXPECT_EQ(*position_of(s), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));

  const auto scheduled = events("Scheduling retry");
  ASSERT_EQ(scheduled.size(), 2u);
  EXPECT_EQ(scheduled[1].target, "tamzel_runtime::worker");
  // Named as the workflow writes the task, with the error that made the
  // attempt necessary.
  std::vector<std::string> fields = scheduled[1].fields;
  ASSERT_EQ(fields.size(), 7u) << ::testing::PrintToString(fields);
  EXPECT_TRUE(fields[5].starts_with("next_retry_at=")) << fields[5];
  fields.erase(fields.begin() + 5);
  EXPECT_EQ(fields, (std::vector<std::string>{"instance_id=i1", "node_id=a", "task_id=" + tid("a").to_hex(),
                                              "attempt=2", "max_retries=2", "error=flaky"}));
  EXPECT_EQ(scheduled[1].span_names, (std::vector<std::string>{"workflow", "settle_result"}));
}

TEST_F(WorkerTaskTest, RetryCountsByPolicyAndTheLastFailureFailsTheInstance) {
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
    int retries_scheduled;
  };
  const Case cases[] = {
      {"no policy", std::nullopt, 0},
      {"max_retries 0 allows no retry", retries(0, Duration::from_millis(1)), 0},
      {"max_retries 2", retries(2, Duration::from_millis(1)), 2},
  };
  for (const auto& c : cases) {
    WorkerEnv run;
    auto wf = external(task("a", nullptr, c.policy));
    run.submit(*wf, "i1", "in");
    run.script.bodies["a"] = [](std::string_view) { return fail("boom"); };
    persistence::AvailableTask offered = run.poll().at(0);
    int scheduled = 0;
    for (;;) {
      // The same offer again: the stored record, not the poll, counts.
      auto result = run.execute(*wf, offered);
      if (!result.ok()) {
        EXPECT_EQ(result.error().message(), "boom") << c.name;
        break;
      }
      ++scheduled;
      ASSERT_LE(scheduled, 5) << c.name;
    }
    EXPECT_EQ(scheduled, c.retries_scheduled) << c.name;
    EXPECT_EQ(run.script.calls.size(), static_cast<std::size_t>(c.retries_scheduled + 1)) << c.name;
    // Given up: the instance fails with the task's error, as a durable run
    // does, and is never offered again.
    const WorkflowSnapshot s = run.stored("i1");
    const auto* failed = s.state.get_if<WorkflowSnapshotState::Failed>();
    ASSERT_NE(failed, nullptr) << c.name;
    EXPECT_EQ(failed->error, "boom") << c.name;
    EXPECT_FALSE(run.claimed("i1", "a")) << c.name;
    EXPECT_TRUE(run.poll().empty()) << c.name;
  }
}

TEST_F(WorkerTaskTest, APanickingBodyIsSettledAsAFailureWithItsMessage) {
  auto wf = external(tasks({"a"}));
  env.submit(*wf, "i1", "in");
  env.script.bodies["a"] = [](std::string_view) -> TaskOutcome { throw std::runtime_error("exploded"); };
  auto result = env.step(*wf);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Task panicked: exploded");
  const WorkflowSnapshot s = env.stored("i1");
  ASSERT_TRUE(s.state.is<WorkflowSnapshotState::Failed>());
  EXPECT_EQ(s.state.get_if<WorkflowSnapshotState::Failed>()->error, "Task panicked: exploded");
  EXPECT_FALSE(env.claimed("i1", "a"));
  const auto logged = events("Task panicked - releasing claim");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.back(), "panic=exploded");
}

TEST_F(WorkerTaskTest, ParksAndSignalWaitsAfterACompletedTask) {
  // A delay at the end parks the instance like any other; it completes with
  // the value it passed on once the delay is over, not before.
  auto ending_delay = external(task("a", delay("d", Duration::from_secs(60))));
  env.submit(*ending_delay, "delay", "in");
  EXPECT_EQ(env.step(*ending_delay).value(), in_progress());
  const WorkflowSnapshot at_delay = env.stored("delay");
  const auto* parked = position_of(at_delay)->get_if<ExecutionPosition::AtDelay>();
  ASSERT_NE(parked, nullptr);
  EXPECT_EQ(parked->next_task_id, std::nullopt);
  const UtcInstant wake_at = parked->wake_at;
  EXPECT_TRUE(env.poll_at(wake_at.saturating_sub(Duration::from_secs(1))).empty());
  EXPECT_TRUE(env.stored("delay").state.is<WorkflowSnapshotState::InProgress>()) << "not before the delay ends";
  EXPECT_TRUE(env.poll_at(wake_at).empty());
  const WorkflowSnapshot delayed = env.stored("delay");
  const auto* done = delayed.state.get_if<WorkflowSnapshotState::Completed>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(text_of(done->final_output), "in>a");

  // A signal wait at the end leaves the instance waiting for its event.
  auto ending_wait = external(task("a", signal_wait("s", "approve")));
  env.submit(*ending_wait, "wait", "in");
  EXPECT_EQ(env.execute(*ending_wait, env.poll().at(0)).value(), in_progress());
  EXPECT_TRUE(position_of(env.stored("wait"))->is<ExecutionPosition::AtSignal>());

  // An event that arrived while the task ran is taken at once.
  auto waiting_chain = external(task("a", signal_wait("s", "approve", task("b"))));
  env.submit(*waiting_chain, "early", "in");
  env.script.bodies["a"] = [&](std::string_view) {
    env.store->send("early", "approve", "yes");
    return ok("A");
  };
  EXPECT_EQ(env.execute(*waiting_chain, env.poll().at(0)).value(), in_progress());
  const WorkflowSnapshot drained = env.stored("early");
  EXPECT_EQ(*position_of(drained), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(text_of(*drained.get_task_result_bytes(tid("s"))), "yes");
  EXPECT_EQ(env.store->buffered("early", "approve"), 0u);
}

// The save that parks the instance at its last node, a wait, takes the
// event sent while the task ran and so completes the instance: the worker
// reports the completion, never a park and a run that continues.
TEST_F(WorkerTaskTest, AnEventForAnEndingSignalWaitCompletesTheInstance) {
  auto wf = external(task("a", signal_wait("s", "approve")));
  env.submit(*wf, "i1", "in");
  env.script.bodies["a"] = [&](std::string_view) {
    env.store->send("i1", "approve", "granted");
    return ok("A");
  };
  auto status = env.step(*wf);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_TRUE(status->is<WorkflowStatus::Completed>());
  const WorkflowSnapshot finished = env.stored("i1");
  const auto* done = finished.state.get_if<WorkflowSnapshotState::Completed>();
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(text_of(done->final_output), "granted");
  EXPECT_EQ(events("Workflow complete").size(), 1u);
  EXPECT_TRUE(events("instance parked at signal").empty());
  EXPECT_TRUE(events("Task completed, workflow continues").empty());
}

// The settle that parks the instance at the wait takes the event sent
// while the task ran in the same step, so a worker that stops after it
// leaves nothing behind; a failed attempt at that step is tried again.
TEST_F(WorkerTaskTest, AFailedSettleIntoAWaitIsTriedAgainAndLosesNoEvent) {
  auto wf = external(task("a", signal_wait("s", "approve", task("b"))));
  env.submit(*wf, "i1", "in");
  env.script.bodies["a"] = [&](std::string_view) {
    env.store->send("i1", "approve", "yes");
    env.store->fail("save_claimed_snapshot");
    return ok("A");
  };
  auto result = env.step(*wf);
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(env.store->count("save_claimed_snapshot"), 2u);
  EXPECT_EQ(env.store->count("take_buffered_event"), 0u) << "no step of its own";
  const WorkflowSnapshot s = env.stored("i1");
  EXPECT_EQ(*position_of(s), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(text_of(s.get_last_task_output().value_or(nullptr)), "yes");
  EXPECT_EQ(env.store->buffered("i1", "approve"), 0u);
}

// What the worker leaves stored the moment its settle write returns, as a
// worker that dies right then (killed, its machine gone) leaves it: an
// event sent while the task ran has already ended the wait the instance
// parked at, with the oldest payload first, with or without a timeout on
// the wait; nothing waits for a later step of that worker.
TEST_F(WorkerTaskTest, AWorkerStoppedRightAfterItsSettleIntoAWaitLeavesNothingBehind) {
  for (const bool with_timeout : {false, true}) {
    SCOPED_TRACE(with_timeout ? "with a timeout" : "without one");
    WorkerEnv run;
    const std::optional<Duration> timeout =
        with_timeout ? std::optional(Duration::from_secs(3600)) : std::optional<Duration>();
    auto wf = external(task("a", signal_wait("s", "approve", task("b"), timeout)));
    run.submit(*wf, "i1", "in");
    run.script.bodies["a"] = [&](std::string_view) {
      run.store->send("i1", "approve", "first");
      run.store->send("i1", "approve", "second");
      return ok("A");
    };
    // The hook: the state as it stands when the worker's next store call
    // (anything after the settle) begins.
    std::optional<WorkflowSnapshot> left;
    bool settled = false;
    run.store->before = [&](std::string_view op) {
      if (settled && !left) left = run.store->stored("i1");
      if (op == "save_claimed_snapshot") settled = true;
    };
    ASSERT_TRUE(run.step(*wf).ok());
    if (!left) left = run.store->stored("i1");
    ASSERT_NE(position_of(*left), nullptr) << left->state.name();
    EXPECT_EQ(*position_of(*left), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
    const auto received = left->get_task_result_bytes(tid("s"));
    ASSERT_TRUE(received) << "the wait is not over";
    EXPECT_EQ(text_of(*received), "first");
    EXPECT_EQ(run.store->buffered("i1", "approve"), 1u) << "the later payload waits its turn";
  }
}

// The system's time, except that a wait passes at once and moves the time
// on: an engine's retries of a store that stays down run out without real
// pauses.
class HurriedClock final : public Clock {
 public:
  UtcInstant now() override { return UtcInstant::now().saturating_add(ahead_); }
  Async<void> sleep_for(Duration d) override {
    ahead_ = ahead_.saturating_add(d);
    co_return;
  }

 private:
  Duration ahead_;
};

// The durable walk stores the node after a task under that node's first
// task hint, which names a delay or a signal wait itself, and parks there
// in a second write. Where the store failed that write, the run ends with
// the storage error and the instance stays "at task" the wait: a worker
// that finds it there parks it as the walk would have (timeout or wake time
// counted from then, the next task's hint), never running the wait as a
// task, and the wait ends as any other: by its event, one sent before the
// worker came taken in the park's own step, or by its time.
TEST_F(WorkerTaskTest, AnInstanceTheEngineLeftBeforeItsParkAtAWaitIsParkedThereByAWorker) {
  struct Case {
    const char* name;
    OwnedNode root;  // a -> the wait "w" -> b
    bool event_before_worker;
  };
  std::vector<Case> cases;
  cases.push_back({"signal wait", task("a", timed_signal("w", "go", Duration::from_secs(3600),
                                                          tagged_task("b", 2, {"gpu"}))), false});
  cases.push_back({"signal wait with an event sent first",
                   task("a", timed_signal("w", "go", Duration::from_secs(3600), tagged_task("b", 2, {"gpu"}))),
                   true});
  cases.push_back({"delay", task("a", delay("w", Duration::from_secs(60), tagged_task("b", 2, {"gpu"}))), false});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerEnv run;
    auto wf = external(std::move(c.root));
    const bool is_delay = wf->continuation->next()->kind() == NodeKind::Delay;
    run.submit(*wf, "i1", "in");
    // As on a worker whose registry holds the workflow's task bodies.
    run.script.bodies["w"] = [](std::string_view) { return fail("Task 'w' not found in any workflow registry"); };
    // The engine's first write after a stands, its park (the second) fails
    // for as long as the engine would try it (this walk, without a fence,
    // tries it once).
    run.store->fail_from("save_snapshot", 2);
    WorkflowSnapshot engine_copy = run.stored("i1");
    HurriedClock clock;
    auto walked = block_on(executors::execute_continuation_with_checkpointing(
        *wf->continuation, engine_copy, bytes("in"), *run.store, run.executor, clock, wf->task_index));
    ASSERT_FALSE(walked.ok());
    ASSERT_NE(walked.error().as<BackendError>(), nullptr) << walked.error().message();
    run.store->heal();
    ASSERT_EQ(*position_of(run.stored("i1")), ExecutionPosition(ExecutionPosition::AtTask{tid("w")}));
    if (c.event_before_worker) run.store->send("i1", "go", "early");

    const UtcInstant before = UtcInstant::now();
    auto found = run.step(*wf);
    const UtcInstant after = UtcInstant::now();
    ASSERT_TRUE(found.ok()) << found.error().message();
    EXPECT_EQ(*found, in_progress());
    const WorkflowSnapshot parked = run.stored("i1");
    EXPECT_FALSE(run.claimed("i1", "w"));
    EXPECT_EQ(run.script.task_ids(), std::vector<std::string>{"a"}) << "the wait never runs as a task";
    if (c.event_before_worker) {
      EXPECT_EQ(*position_of(parked), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
      EXPECT_EQ(text_of(*parked.get_task_result_bytes(tid("w"))), "early");
      EXPECT_EQ(run.store->buffered("i1", "go"), 0u);
    } else if (is_delay) {
      const auto* at = position_of(parked)->get_if<ExecutionPosition::AtDelay>();
      ASSERT_NE(at, nullptr) << parked.state.name();
      EXPECT_EQ(at->delay_id, tid("w"));
      EXPECT_EQ(at->next_task_id, tid("b"));
      EXPECT_GE(at->entered_at, before);
      EXPECT_EQ(at->wake_at, at->entered_at.saturating_add(Duration::from_secs(60)));
      EXPECT_EQ(text_of(*parked.get_task_result_bytes(tid("w"))), "in>a") << "the value passing through";
      const auto due = run.poll_at(at->wake_at);
      ASSERT_EQ(due.size(), 1u) << "the poll moves the due delay on";
      EXPECT_EQ(due[0].task_id, tid("b"));
    } else {
      const auto* at = position_of(parked)->get_if<ExecutionPosition::AtSignal>();
      ASSERT_NE(at, nullptr) << parked.state.name();
      EXPECT_EQ(at->signal_id, tid("w"));
      EXPECT_EQ(at->signal_name, "go");
      EXPECT_EQ(at->next_task_id, tid("b"));
      ASSERT_TRUE(at->wake_at.has_value());
      EXPECT_GE(*at->wake_at, before.saturating_add(Duration::from_secs(3600)));
      EXPECT_LE(*at->wake_at, after.saturating_add(Duration::from_secs(3600)));
      run.store->send("i1", "go", "late");
    }
    if (!c.event_before_worker) {
      EXPECT_EQ(parked.task_priority, 2) << "the hint of the task after the wait";
      EXPECT_EQ(parked.task_tags, std::vector<std::string>{"gpu"});
    }

    EXPECT_EQ(run.step(*wf).value(), completed());
    EXPECT_EQ(run.script.task_ids(), (std::vector<std::string>{"a", "b"}));
    const WorkflowSnapshot finished = run.stored("i1");
    const auto* done = finished.state.get_if<WorkflowSnapshotState::Completed>();
    ASSERT_NE(done, nullptr);
    const char* want = is_delay ? "in>a>b" : c.event_before_worker ? "early>b" : "late>b";
    EXPECT_EQ(text_of(done->final_output), want);
  }
}

// A stored position at a wait that workers may not park at (here the first
// node, which the durable engine's start stores as the instance's task) is
// left for the engine's resume: not run as a task, not failed, its claim
// released.
TEST_F(WorkerTaskTest, AnInstanceAtAWaitWorkersMayNotParkAtIsLeftAsItIs) {
  auto wf = external(signal_wait("w", "go", task("b")));
  env.submit(*wf, "i1", "in");
  env.script.bodies["w"] = [](std::string_view) { return fail("Task 'w' not found in any workflow registry"); };
  const WorkflowSnapshot submitted = env.stored("i1");
  auto found = env.step(*wf);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(*found, in_progress());
  EXPECT_EQ(env.stored("i1"), submitted);
  EXPECT_TRUE(env.script.calls.empty());
  EXPECT_FALSE(env.claimed("i1", "w"));
  const auto logged = events("instance stands at a node pooled workers cannot run; left as it is");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].fields.back(), "reason=it starts with a await_signal node 'w'");
}

// A cancel or pause asked for while the instance's last task ran takes the
// instance once that task's result is stored, as after any other task,
// instead of the instance completing past it and the request staying
// stored for good.
TEST_F(WorkerTaskTest, ARequestMadeDuringTheLastTaskTakesTheInstanceAfterIt) {
  for (const SignalKind kind : {SignalKind::Cancel, SignalKind::Pause}) {
    SCOPED_TRACE(kind == SignalKind::Cancel ? "cancel" : "pause");
    WorkerEnv run;
    auto wf = external(task("a", task("b")));
    run.submit(*wf, "i1", "in");
    ASSERT_TRUE(run.step(*wf).ok());
    run.script.bodies["b"] = [&](std::string_view) {
      run.store->request("i1", kind, "asked", "ops");
      return ok("B");
    };
    auto status = run.step(*wf);
    ASSERT_TRUE(status.ok()) << status.error().message();
    const WorkflowSnapshot s = run.stored("i1");
    if (kind == SignalKind::Cancel) {
      EXPECT_EQ(*status, WorkflowStatus(WorkflowStatus::Cancelled{"asked", "ops"}));
      EXPECT_TRUE(s.state.is<WorkflowSnapshotState::Cancelled>());
    } else {
      EXPECT_EQ(*status, WorkflowStatus(WorkflowStatus::Paused{"asked", "ops"}));
      EXPECT_TRUE(s.state.is<WorkflowSnapshotState::Paused>());
    }
    const auto output = block_on(run.store->load_task_result("i1", tid("b")));
    ASSERT_TRUE(output.ok() && output->has_value());
    EXPECT_EQ(text_of(**output), "B");
    EXPECT_FALSE(block_on(run.store->get_signal("i1", kind)).value().has_value());
    EXPECT_FALSE(run.claimed("i1", "b"));
  }
}

// A write that settles a task and that the store fails is tried again while
// the claim is the worker's, so a body's result is never dropped for one bad
// moment of the store and the body never runs twice for it.
TEST_F(WorkerTaskTest, ASettleTheStoreFailsIsTriedAgainAndTheBodyRunsOnce) {
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
    bool body_fails;
    bool answer_lost;  // the first attempt wrote, but its answer never came
  };
  const Case cases[] = {
      {"completion", std::nullopt, false, false},
      {"completion stored by the attempt whose answer was lost", std::nullopt, false, true},
      {"scheduled retry", retries(2, Duration::from_secs(60)), true, false},
      {"scheduled retry stored by the attempt whose answer was lost", retries(2, Duration::from_secs(60)), true, true},
      {"failed instance", std::nullopt, true, false},
      {"failed instance stored by the attempt whose answer was lost", std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    log::testing::test_log().clear();
    WorkerEnv run;
    auto wf = external(task("a", task("b"), c.policy));
    run.submit(*wf, "i1", "in");
    run.script.bodies["a"] = [&](std::string_view) {
      if (c.answer_lost) {
        run.store->lose_answer("save_claimed_snapshot");
      } else {
        run.store->fail("save_claimed_snapshot", 1, BackendError::backend("terminating connection"));
      }
      return c.body_fails ? fail("boom") : ok("A");
    };
    auto result = run.step(*wf);
    EXPECT_EQ(run.script.task_ids(), std::vector<std::string>{"a"}) << c.name;
    EXPECT_EQ(run.store->count("save_claimed_snapshot"), 2u) << c.name;
    EXPECT_FALSE(run.claimed("i1", "a")) << c.name << ": released";
    const WorkflowSnapshot s = run.stored("i1");
    if (!c.body_fails) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
      EXPECT_EQ(*position_of(s), ExecutionPosition(ExecutionPosition::AtTask{tid("b")})) << c.name;
      EXPECT_EQ(text_of(s.get_task_result(tid("a"))->output), "A") << c.name;
    } else if (c.policy) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
      ASSERT_NE(s.get_retry_state(tid("a")), nullptr) << c.name;
      EXPECT_EQ(s.get_retry_state(tid("a"))->attempts, 1u) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      EXPECT_EQ(result.error().message(), "boom") << c.name;
      EXPECT_TRUE(s.state.is<WorkflowSnapshotState::Failed>()) << c.name;
    }
    EXPECT_EQ(events("saving the task's outcome failed, trying again").size(), 1u) << c.name;
    EXPECT_TRUE(events("claim lost or instance moved on by another writer; outcome discarded").empty()) << c.name;
  }
}

// A settle whose first attempt failed is tried again, and that attempt finds
// the instance changed. Whether the first attempt had stored the write
// decides what the worker reports, whatever became of the instance after
// (moved on, completed, failed): "completed" only for its own write stored,
// the discard warning only for one that was not, even where another
// worker's write looks the same (the same output, the same end). A settle
// that finishes the instance in two writes where its store cannot make one
// knows either by its mark: when the first was stored, the retry goes on
// with the second.
TEST_F(WorkerTaskTest, ARetriedSettleReportsWhatTheStoreHolds) {
  using Completed = WorkflowSnapshotState::Completed;
  using Failed = WorkflowSnapshotState::Failed;
  enum class After { Unchanged, MovedOn, Completed, Failed };
  struct Case {
    const char* name;
    bool own_write_stored;  // the first attempt wrote, but its answer was lost
    After after;
    bool last_task;  // the settle finishes the instance
    int lost_save;   // which of the settle's saves lost its answer (0: the write's)
  };
  const Case cases[] = {
      {"own write stored, then moved on", true, After::MovedOn, false, 0},
      {"own write stored, then completed", true, After::Completed, false, 0},
      {"own write stored, then failed", true, After::Failed, false, 0},
      {"own finishing write stored", true, After::Completed, true, 0},
      {"own first of two finishing writes stored", true, After::Unchanged, true, 1},
      {"not stored, another worker moved on with the same output", false, After::MovedOn, false, 0},
      {"not stored, another worker completed the instance", false, After::Completed, false, 0},
      {"not stored, another worker failed the instance", false, After::Failed, false, 0},
      {"not stored, another worker finished the instance the same way", false, After::Completed, true, 0},
  };
  for (const auto& c : cases) {
    log::testing::test_log().clear();
    WorkerEnv run;
    auto wf = external(c.last_task ? task("a") : tasks({"a", "b", "c"}));
    run.submit(*wf, "i1", "in");
    // What the instance became before the worker's second attempt: made
    // from the state the first attempt left, or, when that attempt wrote
    // nothing, from the state another worker that took the task over wrote.
    const auto change = [&](WorkflowSnapshot& s) {
      if (!c.own_write_stored) {
        s.mark_task_completed(tid("a"), bytes("A"));
        if (!c.last_task) s.update_position(ExecutionPosition::AtTask{tid("b")});
      }
      switch (c.after) {
        case After::Unchanged:
          break;
        case After::MovedOn:
          s.mark_task_completed(tid("b"), bytes("B"));
          s.update_position(ExecutionPosition::AtTask{tid("c")});
          break;
        case After::Completed:
          if (!s.state.is<Completed>()) s.mark_completed(bytes("A"));
          break;
        case After::Failed:
          s.mark_failed("b failed");
          break;
      }
    };
    // A finishing settle saves twice; the write is the second save, which
    // finishes the instance, unless the case loses the first one's answer.
    const int write_save = c.lost_save ? c.lost_save : c.own_write_stored && c.last_task ? 2 : 1;
    run.script.bodies["a"] = [&](std::string_view) {
      if (c.own_write_stored) {
        run.store->lose_answer("save_claimed_snapshot", write_save);
      } else {
        run.store->fail("save_claimed_snapshot", 1, BackendError::backend("terminating connection"));
        (void)run.store->inner.release_task_claim_now("i1", tid("a"), "w1");
        (void)run.store->inner.claim_task_now("i1", tid("a"), "w2", Duration::from_secs(60));
      }
      return ok("A");
    };
    int saves = 0;
    run.store->before = [&](std::string_view op) {
      if (op == "save_claimed_snapshot" && ++saves == write_save + 1) run.store->change("i1", change);
    };
    const auto offered = run.poll();
    ASSERT_EQ(offered.size(), 1u) << c.name;
    auto executed = block_on(run.worker.execute_external_task(*wf, kDefinition, run.executor, offered.front()));
    ASSERT_TRUE(executed.ok()) << c.name << ": " << executed.error().message();
    EXPECT_EQ(executed->completed_here, c.own_write_stored) << c.name;
    EXPECT_EQ(events("claim lost or instance moved on by another writer; outcome discarded").size(),
              c.own_write_stored ? 0u : 1u)
        << c.name;
    EXPECT_EQ(events("Workflow complete").size(), c.own_write_stored && c.last_task ? 1u : 0u) << c.name;
    const WorkflowSnapshot s = run.stored("i1");
    EXPECT_EQ(s.state.is<Failed>(), c.after == After::Failed) << c.name << ": the other writer's state stands";
    EXPECT_EQ(run.script.task_ids(), std::vector<std::string>{"a"}) << c.name;
  }
}

TEST_F(WorkerTaskTest, ASettleThatFindsTheClaimTakenOverGivesTheResultUp) {
  // The claim was taken over while the task ran: the result is discarded,
  // nothing is written over the new holder's work, and the instance is not
  // completed; so also when the takeover happened while the save was being
  // tried again.
  for (const bool after_a_failed_save : {false, true}) {
    log::testing::test_log().clear();
    WorkerEnv other;
    auto single = external(task("a"));
    other.submit(*single, "taken", "in");
    other.script.bodies["a"] = [&](std::string_view) {
      if (after_a_failed_save) other.store->fail("save_claimed_snapshot", 1, BackendError::backend("read-only"));
      (void)other.store->inner.release_task_claim_now("taken", tid("a"), "w1");
      (void)other.store->inner.claim_task_now("taken", tid("a"), "w2", Duration::from_secs(60));
      return ok("A");
    };
    EXPECT_EQ(other.step(*single).value(), in_progress());
    const WorkflowSnapshot s = other.stored("taken");
    EXPECT_TRUE(s.state.is<InProgress>());
    EXPECT_EQ(s.get_task_result(tid("a")), nullptr);
    const auto discarded = events("claim lost or instance moved on by another writer; outcome discarded");
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0].level, log::Level::Warn);
    EXPECT_EQ(discarded[0].fields, (std::vector<std::string>{"worker_id=w1", "instance_id=taken", "node_id=a",
                                                             "task_id=" + tid("a").to_hex()}));
    EXPECT_TRUE(other.claimed("taken", "a")) << "w2's claim is left alone";
  }
}

TEST_F(WorkerTaskTest, AFailureThatCannotBeStoredIsReportedNotTakenAsRecorded) {
  // An error that no further attempt could mend (here: data the store
  // cannot encode) is not tried again.
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
  };
  const Case cases[] = {
      {"the scheduled retry", retries(2, Duration::from_millis(1))},
      {"the failed instance", std::nullopt},
  };
  for (const auto& c : cases) {
    WorkerEnv run;
    auto wf = external(task("a", nullptr, c.policy));
    run.submit(*wf, "i1", "in");
    run.script.bodies["a"] = [&](std::string_view) {
      run.store->fail("save_claimed_snapshot", 1, BackendError::serialization("cannot encode"));
      return fail("boom");
    };
    auto result = run.step(*wf);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), "Serialization error: cannot encode") << c.name;
    EXPECT_EQ(run.store->count("save_claimed_snapshot"), 1u) << c.name;
    const WorkflowSnapshot s = run.stored("i1");
    EXPECT_TRUE(s.state.is<InProgress>()) << c.name;
    EXPECT_EQ(s.get_retry_state(tid("a")), nullptr) << c.name;
    EXPECT_FALSE(run.claimed("i1", "a")) << c.name;
  }
}

// A completion whose save the store refuses as too large to keep (the
// state the task moves the instance to held more than the output's own
// check counted) is the task's failure with that refusal: retried under its
// policy, then failing the instance, the claim released either way. Left to
// its lease, the body would run again and meet the same refusal, for good.
TEST_F(WorkerTaskTest, ACompletionRefusedAsTooLargeFailsTheTaskWithTheRefusal) {
  const std::string refusal = "the output of task 'a' of instance 'i1' (9 bytes) is too large to store";
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
  };
  const Case cases[] = {
      {"retried", retries(2, Duration::from_secs(60))},
      {"no retry left", std::nullopt},
  };
  for (const auto& c : cases) {
    WorkerEnv run;
    auto wf = external(task("a", task("b"), c.policy));
    run.submit(*wf, "i1", "in");
    run.script.bodies["a"] = [&](std::string_view) {
      run.store->fail("save_claimed_snapshot", 1, BackendError::too_large_to_store(refusal));
      return ok("A");
    };
    auto result = run.step(*wf);
    EXPECT_EQ(run.script.task_ids(), std::vector<std::string>{"a"}) << c.name;
    EXPECT_FALSE(run.claimed("i1", "a")) << c.name;
    const WorkflowSnapshot s = run.stored("i1");
    EXPECT_EQ(s.get_task_result(tid("a")), nullptr) << c.name;
    if (c.policy) {
      ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message();
      ASSERT_NE(s.get_retry_state(tid("a")), nullptr) << c.name;
      EXPECT_EQ(s.get_retry_state(tid("a"))->last_error, "Serialization error: " + refusal) << c.name;
    } else {
      ASSERT_FALSE(result.ok()) << c.name;
      ASSERT_TRUE(s.state.is<WorkflowSnapshotState::Failed>()) << c.name;
      EXPECT_EQ(s.state.get_if<WorkflowSnapshotState::Failed>()->error, "Serialization error: " + refusal) << c.name;
    }
  }
}

// A settle write the server refuses for the instance's own data (a trigger
// or a constraint on its row) would be refused at every attempt, whatever
// the body gave: it is not tried again, and the body does not run again.
// The instance fails with the refusal; where that write is refused too,
// nothing more of it can be stored, and the claim is left to its lease so
// that no worker takes the instance meanwhile.
TEST_F(WorkerTaskTest, AWriteTheServerRefusesFailsTheInstanceAtOnceAndNeverRunsItsBodyAgain) {
  const BackendError refusal = BackendError::refused_by_server("error returned from database: not for this one");
  const std::string text = "Backend error: error returned from database: not for this one";
  struct Case {
    const char* name;
    bool body_fails;
    std::optional<RetryPolicy> policy;
    int refused;   // settle writes refused in a row, from the first
    bool failed;   // whether the instance ends failed with the refusal
  };
  const Case cases[] = {
      {"the completion", false, std::nullopt, 1, true},
      {"another attempt", true, retries(1, Duration::from_millis(1)), 1, true},
      {"the completion, then the failure", false, std::nullopt, 2, false},
      {"the failure", true, std::nullopt, 1, false},
  };
  for (const auto& c : cases) {
    WorkerEnv run;
    auto wf = external(task("a", task("b"), c.policy));
    run.submit(*wf, "i1", "in");
    run.script.bodies["a"] = [&](std::string_view) {
      for (int n = 1; n <= c.refused; ++n) run.store->fail("save_claimed_snapshot", 1, refusal);
      return c.body_fails ? fail("boom") : ok("A");
    };
    auto result = run.step(*wf);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error().message(), text) << c.name;
    EXPECT_EQ(run.store->count("save_claimed_snapshot"), static_cast<std::size_t>(c.refused + (c.failed ? 1 : 0)))
        << c.name;
    EXPECT_TRUE(events("saving the task's outcome failed, trying again").empty()) << c.name;
    const WorkflowSnapshot s = run.stored("i1");
    if (c.failed) {
      ASSERT_TRUE(s.state.is<WorkflowSnapshotState::Failed>()) << c.name;
      EXPECT_EQ(s.state.get_if<WorkflowSnapshotState::Failed>()->error, text) << c.name;
      EXPECT_FALSE(run.claimed("i1", "a")) << c.name;
    } else {
      ASSERT_TRUE(s.state.is<InProgress>()) << c.name;
      EXPECT_EQ(s.get_retry_state(tid("a")), nullptr) << c.name;
      EXPECT_TRUE(run.claimed("i1", "a")) << c.name << ": kept to its lease";
    }
    // Nothing is offered that would run the body again.
    EXPECT_TRUE(run.poll().empty()) << c.name;
    EXPECT_EQ(run.script.task_ids(), std::vector<std::string>{"a"}) << c.name;
  }
}

TEST_F(WorkerTaskTest, ASaveStillFailingWhenTheLeaseIsOverIsGivenUp) {
  // Claims of a 200 ms lease: the worker stops trying once it has passed.
  env.worker.claim_ttl = Duration::from_millis(200);
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");
  env.script.bodies["a"] = [&](std::string_view) {
    for (int i = 1; i <= 100; ++i) env.store->fail("save_claimed_snapshot", 1, BackendError::backend("down"));
    return ok("A");
  };
  auto result = env.step(*wf);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message(), "Backend error: down");
  EXPECT_EQ(env.stored("i1").get_task_result(tid("a")), nullptr);
  EXPECT_GT(env.store->count("extend_task_claim"), 0u) << "the heartbeat kept the claim while it tried";
  EXPECT_EQ(events("saving the task's outcome failed; giving it up").size(), 1u);
}

// The worker runs over the backend choice, whose pause and cancel checks are
// the chosen store's own single operations, never a load, change and save
// that a concurrent writer could slip in between.
TEST_F(WorkerTaskTest, TheBackendChoiceAppliesRequestsThroughTheStoresOwnOperations) {
  persistence::BackendKind kind = persistence::BackendKind::postgres(env.store);
  auto wf = external(tasks({"a"}));
  env.submit(*wf, "i1", "in");
  env.store->request("i1", SignalKind::Pause, "why", "ops");
  const std::size_t saves = env.store->count("save_snapshot");
  EXPECT_FALSE(block_on(kind.check_and_cancel("i1", std::nullopt)).value());
  EXPECT_TRUE(block_on(kind.check_and_pause("i1")).value());
  EXPECT_EQ(env.store->count("check_and_cancel"), 1u);
  EXPECT_EQ(env.store->count("check_and_pause"), 1u);
  EXPECT_EQ(env.store->count("save_snapshot"), saves);
  EXPECT_EQ(env.store->count("get_signal"), 0u);
  EXPECT_TRUE(env.stored("i1").state.is<WorkflowSnapshotState::Paused>());
}

TEST_F(WorkerTaskTest, ClaimAndGuardFailuresAreStorageErrors) {
  auto wf = external(tasks({"a"}));
  env.submit(*wf, "i1", "in");
  env.store->fail("claim_task", 1, BackendError::backend("claims down"));
  auto claim = env.step(*wf);
  ASSERT_FALSE(claim.ok());
  EXPECT_EQ(claim.error().message(), "Backend error: claims down");
  EXPECT_FALSE(env.claimed("i1", "a"));

  env.store->fail("apply_requests_unless_claimed", 1, BackendError::backend("signals down"));
  auto guard = env.step(*wf);
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(guard.error().message(), "Backend error: signals down");
  EXPECT_FALSE(env.claimed("i1", "a")) << "released: nothing ran, so the next poll may offer it at once";
  EXPECT_TRUE(env.script.calls.empty());
}

TEST_F(WorkerTaskTest, ATracedInstanceKeepsItsTraceParentOnlyWhereExportRuns) {
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");
  env.store->change("i1", [](WorkflowSnapshot& s) {
    s.trace_parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  });
  ASSERT_TRUE(env.step(*wf).ok());
  // Without span export there is no trace parent to continue under: the
  // saved snapshot's is cleared.
  EXPECT_EQ(env.stored("i1").trace_parent, std::nullopt);
  std::optional<log::testing::RecordedSpan> workflow_span;
  for (const auto& span : log::testing::test_log().recorder->spans()) {
    if (span.name == "workflow") workflow_span = span;
  }
  ASSERT_TRUE(workflow_span.has_value());
  EXPECT_EQ(workflow_span->fields, (std::vector<std::string>{"worker_id=w1", "instance_id=i1",
                                                       "task_id=" + tid("a").to_hex(),
                                                       "definition_hash=" + kDefinition.to_hex()}));
}

}  // namespace
}  // namespace tamzel::runtime::testing
