#include <gtest/gtest.h>

#include "core/model/snapshot_status.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/runtime/durable_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using P = ExecutionPosition;
using SignalKind = persistence::SignalKind;

std::string error_text(const Result<SharedBytes, RuntimeError>& r) {
  return r.ok() ? "<ok: " + text_of(r.value()) + ">" : r.error().message();
}

const P& position_of(const WorkflowSnapshot& s) { return *s.state.position(); }

class DurableWalkTest : public ::testing::Test {
 protected:
  // The shared subscriber is installed, so every walk runs its spans.
  void SetUp() override { log::testing::test_log().clear(); }
  Durable d;
};

TEST_F(DurableWalkTest, SequenceSavesOnceAfterEveryTaskWithTheNextTasksHint) {
  auto root = task("a", tagged_task("b", 2, {"gpu"}, task("c")));
  WorkflowSnapshot s = d.start(*root, "in");
  ASSERT_EQ(d.store.saved.size(), 1u);

  auto out = d.walk(*root, s, bytes("in"));
  ASSERT_EQ(error_text(out), "<ok: in>a>b>c>");
  ASSERT_EQ(d.store.saved.size(), 4u);

  const auto& after_a = d.store.saved[1];
  EXPECT_EQ(position_of(after_a), P(P::AtTask{tid("b")}));
  EXPECT_EQ(after_a.task_priority, std::optional<std::uint8_t>(2));
  EXPECT_EQ(after_a.task_tags, std::vector<std::string>{"gpu"});
  EXPECT_EQ(text_of(*after_a.get_task_result_bytes(tid("a"))), "in>a");

  const auto& after_b = d.store.saved[2];
  EXPECT_EQ(position_of(after_b), P(P::AtTask{tid("c")}));
  EXPECT_EQ(after_b.task_priority, std::nullopt);
  EXPECT_TRUE(after_b.task_tags.empty());

  // The last task has no next node: position and hint stay.
  const auto& after_c = d.store.saved[3];
  EXPECT_EQ(position_of(after_c), P(P::AtTask{tid("c")}));
  EXPECT_EQ(after_c.state.get_if<WorkflowSnapshotState::InProgress>()->last_completed_task_id, tid("c"));

  const StatusReport report = d.finalize(s, std::move(out));
  EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(output_text(report), "in>a>b>c");
  EXPECT_TRUE(d.stored().state.is<WorkflowSnapshotState::Completed>());
}

TEST_F(DurableWalkTest, ResumedWalkPassesStoredTasksWithTheirOutputs) {
  auto root = tasks({"a", "b", "c"});
  d.run(*root, "in");
  // As if the process had stopped right after a was saved.
  d.store.put(d.store.saved[1]);
  d.script.calls.clear();

  const StatusReport report = d.resume(*root);
  EXPECT_EQ(output_text(report), "in>a>b>c");
  EXPECT_EQ(d.script.task_ids(), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(d.script.inputs_of("b"), std::vector<std::string>{"in>a"});
}

TEST_F(DurableWalkTest, DelayParksWithItsPassThroughValueAndResumesOnceDue) {
  auto root = task("a", delay("d", Duration::from_secs(10), tagged_task("b", 1, {"x"})));
  const StatusReport parked = d.run(*root, "in");
  const UtcInstant wake_at = kT0.saturating_add(Duration::from_secs(10));
  EXPECT_EQ(parked.status, WorkflowStatus(WorkflowStatus::Waiting{wake_at, tid("d")}));

  const WorkflowSnapshot& stored = d.stored();
  EXPECT_EQ(position_of(stored), P(P::AtDelay{tid("d"), kT0, wake_at, tid("b")}));
  EXPECT_EQ(text_of(*stored.get_task_result_bytes(tid("d"))), "in>a");
  EXPECT_EQ(stored.task_priority, std::optional<std::uint8_t>(1));
  EXPECT_EQ(stored.task_tags, std::vector<std::string>{"x"});

  d.clock.advance(Duration::from_secs(5));
  const std::size_t saves = d.store.saved.size();
  EXPECT_EQ(d.resume(*root).status, WorkflowStatus(WorkflowStatus::Waiting{wake_at, tid("d")}));
  EXPECT_EQ(d.store.saved.size(), saves) << "a wait that is not due changes nothing";

  d.clock.advance(Duration::from_secs(5));  // exactly the wake time: due
  const StatusReport done = d.resume(*root);
  EXPECT_EQ(output_text(done), "in>a>b");
  EXPECT_EQ(d.script.task_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(DurableWalkTest, DelayThatEndsTheWorkflowCompletesAtResumeWithoutAWalk) {
  auto root = task("a", delay("d", Duration::from_secs(1)));
  d.run(*root, "in");
  EXPECT_EQ(position_of(d.stored()), P(P::AtDelay{tid("d"), kT0, kT0.saturating_add(Duration::from_secs(1)),
                                                std::nullopt}));
  EXPECT_EQ(d.stored().task_priority, std::nullopt);

  d.clock.advance(Duration::from_secs(1));
  auto outcome = d.prepare_resume();
  ASSERT_TRUE(outcome);
  auto* not_ready = std::get_if<lifecycle::ResumeOutcome::NotReady>(&outcome->value);
  ASSERT_NE(not_ready, nullptr);
  EXPECT_EQ(not_ready->status, WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(d.stored().state, WorkflowSnapshotState(WorkflowSnapshotState::Completed{bytes("in>a")}));
  EXPECT_EQ(d.script.task_ids(), std::vector<std::string>{"a"});

  outcome = d.prepare_resume();
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(std::holds_alternative<lifecycle::ResumeOutcome::AlreadyTerminal>(outcome->value));
}

TEST_F(DurableWalkTest, EventBufferedBeforeTheWaitIsTakenWithoutParking) {
  auto root = task("a", signal_wait("s", "go", task("b")));
  d.store.send(d.id, "go", "P");
  WorkflowSnapshot s = d.start(*root, "in");
  auto out = d.walk(*root, s, bytes("in"));
  EXPECT_EQ(error_text(out), "<ok: P>b>");
  // The save after the event: payload recorded, position at the next task.
  const auto& after_signal = d.store.saved[2];
  EXPECT_EQ(text_of(*after_signal.get_task_result_bytes(tid("s"))), "P");
  EXPECT_EQ(position_of(after_signal), P(P::AtTask{tid("b")}));
  EXPECT_EQ(d.store.buffered(d.id, "go"), 0u);
}

TEST_F(DurableWalkTest, SignalWaitParksAndResumesWithTheOldestEvent) {
  auto root = task("a", signal_wait("s", "go", task("b")));
  const StatusReport parked = d.run(*root, "in");
  const WorkflowStatus awaiting = WorkflowStatus::AwaitingSignal{tid("s"), "go", std::nullopt};
  EXPECT_EQ(parked.status, awaiting);
  EXPECT_EQ(position_of(d.stored()), P(P::AtSignal{tid("s"), "go", std::nullopt, tid("b")}));

  d.clock.advance(Duration::from_secs(3600));
  EXPECT_EQ(d.resume(*root).status, awaiting) << "a wait without timeout never times out";

  d.store.send(d.id, "go", "E1");
  d.store.send(d.id, "go", "E2");
  EXPECT_EQ(output_text(d.resume(*root)), "E1>b");
  EXPECT_EQ(d.store.buffered(d.id, "go"), 1u);
}

TEST_F(DurableWalkTest, SignalTimeoutResumesWithAnEmptyPayloadUnlessAnEventArrived) {
  auto root = task("a", timed_signal("s", "go", Duration::from_secs(5), task("b")));
  const UtcInstant timeout = kT0.saturating_add(Duration::from_secs(5));
  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::AwaitingSignal{tid("s"), "go", timeout}));
  EXPECT_EQ(position_of(d.stored()), P(P::AtSignal{tid("s"), "go", timeout, tid("b")}));

  d.clock.advance(Duration::from_secs(4));
  EXPECT_EQ(d.resume(*root).status, WorkflowStatus(WorkflowStatus::AwaitingSignal{tid("s"), "go", timeout}));

  d.clock.advance(Duration::from_secs(1));
  EXPECT_EQ(output_text(d.resume(*root)), ">b");
  EXPECT_EQ(text_of(d.store.saved.back().state.get_if<WorkflowSnapshotState::Completed>()->final_output), ">b");
}

TEST_F(DurableWalkTest, EventBeatsAPassedTimeout) {
  auto root = task("a", timed_signal("s", "go", Duration::from_secs(5), task("b")));
  d.run(*root, "in");
  d.clock.advance(Duration::from_secs(60));
  d.store.send(d.id, "go", "late");
  EXPECT_EQ(output_text(d.resume(*root)), "late>b");
  EXPECT_EQ(log::testing::test_log().recorder->events("signal received, advancing").size(), 1u);
  EXPECT_TRUE(log::testing::test_log().recorder->events("signal timed out, advancing with empty payload").empty());
}

TEST_F(DurableWalkTest, SignalThatEndsTheWorkflowCompletesWithItsPayloadAtResume) {
  auto root = task("a", signal_wait("s", "go"));
  d.run(*root, "in");
  d.store.send(d.id, "go", "E");
  EXPECT_EQ(d.resume(*root).status, WorkflowStatus(WorkflowStatus::Completed{}));
  EXPECT_EQ(d.stored().state, WorkflowSnapshotState(WorkflowSnapshotState::Completed{bytes("E")}));
}

TEST_F(DurableWalkTest, ConsumedEventGoesBackToItsBufferWhenItsSaveFails) {
  auto root = task("a", signal_wait("s", "go", task("b")));
  d.run(*root, "in");
  d.store.send(d.id, "go", "E");
  d.store.fail_from("save_snapshot");
  auto outcome = d.prepare_resume();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message(), "Backend error: injected failure");
  EXPECT_EQ(d.store.buffered(d.id, "go"), 1u);
  EXPECT_TRUE(position_of(d.stored()).is<P::AtSignal>());

  d.store.heal();
  EXPECT_EQ(output_text(d.resume(*root)), "E>b");
}

// Any call of a run that the store fails is tried again, from the first
// look to the last save: the body's result is kept, each body runs once and
// the run completes, whether the failed attempt did nothing or did its work
// and lost its answer (the retry knows the create or the save for its own
// and goes on from it).
TEST_F(DurableWalkTest, ACallTheStoreFailsOnceIsTriedAgainAndEachBodyRunsOnce) {
  struct Case {
    const char* name;
    std::function<void(RecordingStore&)> arrange;  // before the run's first look
  };
  const Case cases[] = {
      {"first look refused", [](RecordingStore& s) { s.fail("find_snapshot"); }},
      {"create refused", [](RecordingStore& s) { s.fail("insert_snapshot_if_absent"); }},
      {"create lost its answer", [](RecordingStore& s) { s.lose_answer("insert_snapshot_if_absent"); }},
      {"request look refused", [](RecordingStore& s) { s.fail("check_and_cancel"); }},
      {"save after a refused", [](RecordingStore& s) { s.fail("save_snapshot"); }},
      {"save after b refused", [](RecordingStore& s) { s.fail("save_snapshot", 2); }},
      {"save after a lost its answer", [](RecordingStore& s) { s.lose_answer("save_snapshot"); }},
      {"branch results refused", [](RecordingStore& s) { s.fail("save_task_results"); }},
  };
  for (const Case& c : cases) {
    Durable run;
    std::vector<OwnedNode> branches;
    branches.push_back(task("p"));
    auto root = task("a", task("b", fork(std::move(branches), task("j"))));
    c.arrange(run.store);
    auto admitted = block_on(lifecycle::check_existing_instance(run.store, run.id, kDefinition, ConflictPolicy::Fail,
                                                                run.clock, &run.fence));
    ASSERT_TRUE(admitted && !admitted->has_value()) << c.name;
    auto prepared = block_on(lifecycle::prepare_run(run.store, run.id, kDefinition, root->first_task_hint(),
                                                    ConflictPolicy::Fail, bytes("in"), run.clock, &run.fence));
    ASSERT_TRUE(prepared) << c.name << ": " << prepared.error().message();
    WorkflowSnapshot s = std::move(prepared).value();
    auto walked = run.walk(*root, s, bytes("in"));
    const StatusReport report = run.finalize(s, std::move(walked));
    EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Completed{})) << c.name;
    EXPECT_EQ(run.script.task_ids(), (std::vector<std::string>{"a", "b", "p", "j"})) << c.name;
    EXPECT_TRUE(run.stored().state.is<WorkflowSnapshotState::Completed>()) << c.name;
  }
}

// A create tried again finds an instance stored under the id: the run's
// own only when its earlier attempt wrote it. One another caller created
// meanwhile is that caller's, as admission would have answered it: refused
// under "fail", reported as it stands under "use_existing", never walked.
TEST_F(DurableWalkTest, AnInstanceAnotherCallerCreatedWhileTheCreateWasTriedAgainIsTheirs) {
  for (const ConflictPolicy policy : {ConflictPolicy::Fail, ConflictPolicy::UseExisting}) {
    Durable run;
    auto root = task("a");
    WorkflowSnapshot theirs = WorkflowSnapshot::with_initial_input(run.id, kDefinition, bytes("theirs"), kT0);
    theirs.update_position(P::AtTask{tid("a")}, kT0);
    // The first attempt fails without creating anything; the other caller's
    // create lands before the retry.
    run.store.fail("insert_snapshot_if_absent");
    int creates = 0;
    run.store.before = [&](std::string_view op) {
      if (op == "insert_snapshot_if_absent" && ++creates == 2) run.store.put(theirs);
    };
    auto created = block_on(lifecycle::create_instance(run.store, run.id, kDefinition, root->first_task_hint(), policy,
                                                       bytes("in"), run.clock, &run.fence));
    if (policy == ConflictPolicy::Fail) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error().message(), "Workflow instance already exists: inst-1");
    } else {
      ASSERT_TRUE(created) << created.error().message();
      const auto* report = std::get_if<StatusReport>(&*created);
      ASSERT_NE(report, nullptr) << "the other caller's instance is reported, not walked";
      EXPECT_EQ(report->status, WorkflowStatus(WorkflowStatus::InProgress{}));
    }
    EXPECT_EQ(run.stored(), theirs);
    EXPECT_TRUE(run.script.task_ids().empty());
  }
}

// A request look that applied a pause and lost its answer: the look tried
// again finds nothing left to apply, but the instance stands paused, and
// the run stops there as the first look would have made it stop; the task
// after the look never runs.
TEST_F(DurableWalkTest, ARequestLookThatLostItsAnswerStopsTheRunWhereItApplied) {
  auto root = task("a", task("b"));
  WorkflowSnapshot s = d.start(*root, "in");
  d.store.request(d.id, SignalKind::Pause, "hold", "ops");
  d.store.lose_answer("check_and_pause");
  auto walked = d.walk(*root, s, bytes("in"));
  const StatusReport report = d.finalize(s, std::move(walked));
  EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Paused{"hold", "ops"}));
  EXPECT_TRUE(d.script.task_ids().empty());
  EXPECT_FALSE(d.store.pending(d.id, SignalKind::Pause));
}

// Another writer (a worker, a signal, another run) moves the instance on
// while this run holds it, just before the run's own write: that write lands
// nowhere, the run reports what is stored, and nothing after the point the
// other writer reached runs here. Held at the store's hook, once, before
// the run's write of each kind.
TEST_F(DurableWalkTest, AWriteOverAnInstanceAnotherWriterMovedOnLandsNowhere) {
  struct Case {
    const char* name;
    OwnedNode root;
    const char* before;  // the run's write the other writer comes before
    int nth;
  };
  std::vector<Case> cases;
  cases.push_back({"save after a task", task("a", task("b")), "save_snapshot", 1});
  cases.push_back({"park at a signal wait", task("a", signal_wait("w", "go", task("e"))), "save_snapshot", 2});
  cases.push_back({"park at a delay", task("a", delay("w", Duration::from_secs(60), task("e"))), "save_snapshot", 2});
  cases.push_back({"branch results", fork([] {
                     std::vector<OwnedNode> b;
                     b.push_back(task("p"));
                     return b;
                   }()),
                   "save_task_results", 1});
  for (Case& c : cases) {
    Durable run;
    WorkflowSnapshot s = run.start(*c.root, "in");
    // The other writer's state: the instance finished there, with its own
    // output (a later step would only ever overwrite it).
    WorkflowSnapshot theirs = run.stored();
    theirs.mark_completed(bytes("theirs"), kT0);
    int seen = 0;
    run.store.before = [&](std::string_view op) {
      if (op == c.before && ++seen == c.nth) run.store.put(theirs);
    };
    auto walked = run.walk(*c.root, s, bytes("in"));
    ASSERT_FALSE(walked) << c.name;
    EXPECT_NE(walked.error().as<RuntimeError::InstanceMovedOn>(), nullptr) << c.name << ": " << walked.error().message();
    const StatusReport report = run.finalize(s, std::move(walked));
    EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Completed{})) << c.name;
    EXPECT_EQ(output_text(report), "theirs") << c.name;
    EXPECT_EQ(run.stored(), theirs) << c.name;
    EXPECT_EQ(run.script.task_ids().size(), 1u) << c.name << ": only the body before the write ran";
  }
}

TEST_F(DurableWalkTest, PendingCancelStopsTheRunBeforeTheFirstTask) {
  auto root = tasks({"a", "b"});
  WorkflowSnapshot s = d.start(*root, "in");
  d.store.request(d.id, SignalKind::Cancel, "stop", "ops");
  d.store.request(d.id, SignalKind::Pause, "later");
  auto out = d.walk(*root, s, bytes("in"));
  EXPECT_EQ(error_text(out), "Workflow cancelled");
  EXPECT_TRUE(d.script.calls.empty());
  const WorkflowSnapshot stored = d.stored();
  const auto* cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
  ASSERT_NE(cancelled, nullptr);
  EXPECT_EQ(cancelled->interrupted_at_task, tid("a"));
  EXPECT_TRUE(d.store.pending(d.id, SignalKind::Pause)) << "the pause request waits";
  EXPECT_EQ(d.store.saved.size(), 1u) << "no deadline or anything else was saved";

  const StatusReport report = d.finalize(s, std::move(out));
  EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Cancelled{"stop", "ops"}));
}

TEST_F(DurableWalkTest, RequestMadeWhileATaskRunsTakesEffectAfterItsResultIsSaved) {
  auto root = tasks({"a", "b"});
  d.script.bodies["a"] = [&](std::string_view) {
    d.store.request(d.id, SignalKind::Pause, "maintenance", "ops");
    return ok("A");
  };
  const StatusReport report = d.run(*root, "in");
  EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Paused{"maintenance", "ops"}));
  EXPECT_EQ(d.script.task_ids(), std::vector<std::string>{"a"});
  const WorkflowSnapshot stored = d.stored();
  const auto* paused = stored.state.get_if<WorkflowSnapshotState::Paused>();
  ASSERT_NE(paused, nullptr);
  EXPECT_EQ(paused->position, P(P::AtTask{tid("b")}));
  EXPECT_EQ(text_of(paused->completed_tasks.at(tid("a")).output), "A");

  // Unpaused, the run continues at b with a's output.
  ASSERT_TRUE(block_on(d.store.unpause(d.id)));
  EXPECT_EQ(output_text(d.resume(*root)), "A>b");
}

// A task step's save checks the guards as it writes, so on a store that
// tells whether a request waits, the task right after it runs without a
// probe of its own; a request stored while a body runs still stops the run
// before the next body, as that body's save sees it.
TEST_F(DurableWalkTest, TheSaveOfATaskStepGuardsTheTaskAfterIt) {
  const std::vector<std::string> probe = {"check_and_cancel", "check_and_pause"};
  const auto then = [](std::vector<std::string> calls, const std::vector<std::string>& more) {
    calls.insert(calls.end(), more.begin(), more.end());
    return calls;
  };
  struct Case {
    const char* name;
    const char* requesting_task;  // stores a pause while its body runs
    std::vector<std::string> ran;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"no request", "", {"a", "b", "c", "d"},
       then(probe, {"save_snapshot", "save_snapshot", "save_snapshot", "save_snapshot"})},
      {"request in the first body", "a", {"a"}, then(then(probe, {"save_snapshot"}), probe)},
      {"request in a later body", "c", {"a", "b", "c"},
       then(then(probe, {"save_snapshot", "save_snapshot", "save_snapshot"}), probe)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Durable run;
    run.store.notes_requests = true;
    auto root = tasks({"a", "b", "c", "d"});
    if (*c.requesting_task) {
      run.script.bodies[c.requesting_task] = [&](std::string_view input) {
        run.store.request(run.id, SignalKind::Pause, "hold");
        return ok(std::string(input) + ">" + c.requesting_task);
      };
    }
    WorkflowSnapshot s = run.start(*root, "in");
    run.store.calls.clear();
    auto out = run.walk(*root, s, bytes("in"));
    EXPECT_EQ(run.store.calls, c.calls);
    EXPECT_EQ(run.script.task_ids(), c.ran);
    if (c.ran.size() == 4) {
      EXPECT_EQ(text_of(*out), "in>a>b>c>d");
      continue;
    }
    EXPECT_EQ(run.finalize(s, std::move(out)).status, WorkflowStatus(WorkflowStatus::Paused{"hold", std::nullopt}));
    const WorkflowSnapshot stored = run.stored();
    const auto* paused = stored.state.get_if<WorkflowSnapshotState::Paused>();
    ASSERT_NE(paused, nullptr);
    EXPECT_EQ(paused->position, P(P::AtTask{tid(c.ran.size() == 1 ? "b" : "d")}));
  }
}

// Each node kind but a task checks the guards itself before anything of it
// happens; the interrupted task is that node (none for a fork).
TEST_F(DurableWalkTest, PendingCancelStopsEveryKindOfNodeBeforeItStarts) {
  struct Case {
    const char* name;
    OwnedNode root;
    std::optional<TaskId> interrupted;
  };
  std::vector<Case> cases;
  cases.push_back({"delay", delay("d", Duration::from_secs(1), task("t")), tid("d")});
  cases.push_back({"signal", signal_wait("s", "go", task("t")), tid("s")});
  cases.push_back({"branch", branch("br", {}, task("t")), tid("br")});
  cases.push_back({"loop", loop("l", task("t"), 2, OnMaxPolicy::Fail), tid("l")});
  cases.push_back({"child", child("c", task("t")), tid("c")});
  std::vector<OwnedNode> branches;
  branches.push_back(task("t"));
  cases.push_back({"fork", fork(std::move(branches)), std::nullopt});

  for (auto& c : cases) {
    Durable run;
    run.store.send(run.id, "go", "E");
    WorkflowSnapshot s = run.start(*c.root, "in");
    run.store.request(run.id, SignalKind::Cancel);
    EXPECT_EQ(error_text(run.walk(*c.root, s, bytes("in"))), "Workflow cancelled") << c.name;
    EXPECT_TRUE(run.script.calls.empty()) << c.name;
    EXPECT_EQ(run.store.buffered(run.id, "go"), 1u) << c.name;
    const WorkflowSnapshot stored = run.stored();
    const auto* cancelled = stored.state.get_if<WorkflowSnapshotState::Cancelled>();
    ASSERT_NE(cancelled, nullptr) << c.name;
    EXPECT_EQ(cancelled->interrupted_at_task, c.interrupted) << c.name;
  }
}

TEST_F(DurableWalkTest, RequestsAtAParkedDelayAreAppliedAtResumeBeforeTheClock) {
  auto root = task("a", delay("d", Duration::from_secs(10), task("b")));
  {
    // Not yet due, with a cancel request: cancelled, naming the delay.
    Durable run;
    run.run(*root, "in");
    run.store.request(run.id, SignalKind::Cancel, "abort", "me");
    EXPECT_EQ(run.resume(*root).status, WorkflowStatus(WorkflowStatus::Cancelled{"abort", "me"}));
    EXPECT_EQ(run.stored().state.get_if<WorkflowSnapshotState::Cancelled>()->interrupted_at_task, tid("d"));
  }
  {
    // Due, with a pause request: the pause wins and the position stays.
    Durable run;
    run.run(*root, "in");
    run.clock.advance(Duration::from_secs(60));
    run.store.request(run.id, SignalKind::Pause, "hold");
    EXPECT_EQ(run.resume(*root).status, WorkflowStatus(WorkflowStatus::Paused{"hold", std::nullopt}));
    EXPECT_TRUE(run.stored().state.get_if<WorkflowSnapshotState::Paused>()->position.is<P::AtDelay>());
    EXPECT_EQ(run.script.task_ids(), std::vector<std::string>{"a"});
  }
}

TEST_F(DurableWalkTest, RequestAtAnUnparkedPositionIsLeftToTheWalksFirstGuard) {
  auto root = tasks({"a", "b"});
  d.script.bodies["a"] = [&](std::string_view) {
    d.store.request(d.id, SignalKind::Pause);
    return ok("A");
  };
  d.run(*root, "in");
  ASSERT_TRUE(block_on(d.store.unpause(d.id)));
  d.store.request(d.id, SignalKind::Cancel, "enough", "boss");

  auto outcome = d.prepare_resume();
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<lifecycle::ResumeOutcome::Ready>(outcome->value));
  EXPECT_TRUE(d.store.pending(d.id, SignalKind::Cancel));

  EXPECT_EQ(d.resume(*root).status, WorkflowStatus(WorkflowStatus::Cancelled{"enough", "boss"}));
  // The resumed walk starts at the root: the guard of a's step, which would
  // only have passed a's stored result, is the first to see the request.
  EXPECT_EQ(d.stored().state.get_if<WorkflowSnapshotState::Cancelled>()->interrupted_at_task, tid("a"));
  EXPECT_EQ(d.script.task_ids(), std::vector<std::string>{"a"});
}

TEST_F(DurableWalkTest, KeyedBranchRecordsItsEnvelopeAndIsPassedOnResume) {
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("fast", task("f"));
  chains.emplace_back("slow", task("s"));
  auto root = task("a", branch("route", std::move(chains), nullptr, task("end")));
  d.script.bodies["route::key_fn"] = [](std::string_view) { return ok(R"("fast")"); };
  d.script.bodies["f"] = [](std::string_view) { return ok("1"); };
  d.script.bodies["end"] = [](std::string_view) { return fail("stop here"); };

  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{"stop here"}));
  EXPECT_EQ(d.script.inputs_of("f"), std::vector<std::string>{"in>a"});
  EXPECT_EQ(d.script.inputs_of("end"), std::vector<std::string>{R"({"branch":"fast","result":1})"});

  // The save after the branch node holds its envelope; resuming from it
  // neither asks the key function again nor walks the chain.
  const WorkflowSnapshot* after_branch = nullptr;
  for (const auto& s : d.store.saved) {
    if (s.get_task_result(tid("route"))) {
      after_branch = &s;
      break;
    }
  }
  ASSERT_NE(after_branch, nullptr);
  EXPECT_EQ(position_of(*after_branch), P(P::AtTask{tid("route")})) << "a branch node moves no position";
  d.store.put(*after_branch);
  d.script.calls.clear();
  d.script.bodies["end"] = [](std::string_view in) { return ok(std::string(in) + ">end"); };
  EXPECT_EQ(output_text(d.resume(*root)), R"({"branch":"fast","result":1}>end)");
  EXPECT_EQ(d.script.task_ids(), std::vector<std::string>{"end"});
}

TEST_F(DurableWalkTest, DelayInAChosenChainIsWaitedForBeforeTheChainGoesOn) {
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("fast", task("f", delay("d", Duration::from_secs(10), task("g"))));
  auto root = task("a", branch("route", std::move(chains), nullptr, task("end")));
  d.script.bodies["route::key_fn"] = [](std::string_view) { return ok(R"("fast")"); };
  d.script.bodies["g"] = [](std::string_view) { return ok("7"); };
  const UtcInstant wake = kT0.saturating_add(Duration::from_secs(10));

  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Waiting{wake, tid("route")}));
  EXPECT_EQ(*d.stored().state.position(), P(P::AtDelay{tid("route"), kT0, wake, tid("route")}));
  d.clock.advance(Duration::from_secs(9));
  EXPECT_TRUE(d.resume(*root).status.is<WorkflowStatus::Waiting>());
  EXPECT_EQ(d.script.inputs_of("g").size(), 0u);

  d.clock.advance(Duration::from_secs(1));
  EXPECT_EQ(output_text(d.resume(*root)), R"({"branch":"fast","result":7}>end)");
  EXPECT_EQ(d.script.task_ids(),
            (std::vector<std::string>{"a", "route::key_fn", "f", "route::key_fn", "g", "end"}));
  EXPECT_EQ(d.script.inputs_of("g"), std::vector<std::string>{"in>a>f"});
}

// A keyed branch node whose chain waited at a delay asks its key function
// again on resume; when nothing precedes it in the definition, that call
// must see the run's input again, not the output of whatever completed last.
TEST_F(DurableWalkTest, FirstNodeWalkedAgainOnResumeSeesTheRunsInput) {
  auto route = [] {
    std::vector<std::pair<std::string, OwnedNode>> chains;
    chains.emplace_back("fast", task("f", delay("d", Duration::from_secs(10), task("g"))));
    chains.emplace_back("slow", task("s"));
    return branch("route", std::move(chains));
  };
  struct Case {
    const char* name;
    OwnedNode root;
  };
  std::vector<Case> cases;
  cases.push_back({"branch node first", route()});
  std::vector<OwnedNode> branches;
  branches.push_back(task("x"));
  branches.push_back(route());
  cases.push_back({"fork first", fork(std::move(branches))});

  for (auto& c : cases) {
    Durable run;
    run.script.bodies["route::key_fn"] = [](std::string_view in) { return ok(in == "in" ? R"("fast")" : R"("slow")"); };
    EXPECT_TRUE(run.run(*c.root, "in").status.is<WorkflowStatus::Waiting>()) << c.name;
    run.clock.advance(Duration::from_secs(10));
    EXPECT_EQ(output_text(run.resume(*c.root)), R"({"branch":"fast","result":null})") << c.name;
    EXPECT_EQ(run.script.inputs_of("route::key_fn"), (std::vector<std::string>{"in", "in"})) << c.name;
    EXPECT_EQ(run.script.inputs_of("g"), std::vector<std::string>{"in>f"}) << c.name;
    EXPECT_TRUE(run.script.inputs_of("s").empty()) << c.name;
  }
}

TEST_F(DurableWalkTest, FailingKeyFunctionEndsTheRunWithoutRetryOrRecord) {
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("fast", task("f"));
  auto root = branch("route", std::move(chains));
  d.script.bodies["route::key_fn"] = [](std::string_view) { return fail("no key"); };
  EXPECT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Failed{"no key"}));
  EXPECT_EQ(d.script.task_ids(), std::vector<std::string>{"route::key_fn"});
  for (const auto& s : d.store.saved) EXPECT_EQ(s.get_task_result(tid("route")), nullptr);
}

TEST_F(DurableWalkTest, ChildWorkflowRecordsItsTasksInTheParentAndItsOwnResult) {
  auto root = task("a", child("kid", tasks({"c1", "c2"}), task("b")));
  const StatusReport report = d.run(*root, "in");
  EXPECT_EQ(output_text(report), "in>a>c1>c2>b");

  const WorkflowSnapshot& before_b = d.store.saved[d.store.saved.size() - 3];
  EXPECT_EQ(text_of(*before_b.get_task_result_bytes(tid("c1"))), "in>a>c1");
  EXPECT_EQ(text_of(*before_b.get_task_result_bytes(tid("kid"))), "in>a>c1>c2");

  // The child's walk runs in a "workflow" span of its own, under the run's.
  std::vector<log::testing::RecordedSpan> walks;
  for (const auto& span : log::testing::test_log().recorder->spans()) {
    if (span.name == "workflow") walks.push_back(span);
  }
  ASSERT_EQ(walks.size(), 2u);
  EXPECT_EQ(walks[1].parent, walks[0].id);
  EXPECT_EQ(walks[0].fields, std::vector<std::string>{"instance_id=inst-1"});
}

}  // namespace
}  // namespace tamzel::runtime::testing
