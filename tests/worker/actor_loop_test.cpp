// The worker's actor loop and its handle, on a runtime driven by the test.
#include <algorithm>

#include <gtest/gtest.h>

#include "runtime/worker/body_thread.hpp"
#include "runtime/worker/due_wake.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/worker/worker_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

std::vector<log::testing::RecordedEvent> events(std::string_view message) {
  return log::testing::test_log().recorder->events(message);
}

bool is_completed(const WorkerEnv& env, std::string_view id) {
  return env.stored(id).state.is<WorkflowSnapshotState::Completed>();
}

const Duration kQuickPolls = Duration::from_millis(1);
const Duration kNoPollSoon = Duration::from_secs(3600);

class ActorLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }

  void start(Duration poll_interval, WorkflowMap workflows) {
    running.start(std::move(env.worker), poll_interval, std::move(workflows), env.executor);
  }

  WorkerEnv env;
  RunningWorker running;
};

TEST_F(ActorLoopTest, AShutdownBeforeTheFirstTickStopsWithoutPolling) {
  start(kNoPollSoon, {});
  running.handle->shutdown();
  running.handle->shutdown();  // the queue holds one command: dropped, no error
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.store->count("find_runnable_tasks"), 0u);
  EXPECT_EQ(events("Worker shutting down").size(), 1u);

  running.handle->shutdown();  // after the end: nothing happens
  EXPECT_TRUE(running.join().ok()) << "a second join succeeds at once";
}

TEST_F(ActorLoopTest, RunsSubmittedInstancesToCompletion) {
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "one");
  env.submit(*wf, "i2", "two");
  start(kQuickPolls, {{kDefinition, wf}});

  running.run_until([&] { return is_completed(env, "i1") && is_completed(env, "i2"); });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  const WorkflowSnapshot second = env.stored("i2");
  EXPECT_EQ(text_of(second.state.get_if<WorkflowSnapshotState::Completed>()->final_output), "two>a>b");
  EXPECT_EQ(events("completed task").size(), 4u);
  // Each names the instance and the task as the workflow writes it.
  std::vector<std::vector<std::string>> completed;
  for (const auto& e : events("completed task")) completed.push_back(e.fields);
  for (const char* instance : {"i1", "i2"}) {
    for (const char* node : {"a", "b"}) {
      const std::vector<std::string> expected{"worker_id=w1", std::string("instance_id=") + instance,
                                              std::string("node_id=") + node, "task_id=" + tid(node).to_hex()};
      EXPECT_EQ(std::count(completed.begin(), completed.end(), expected), 1) << instance << " " << node;
    }
  }
}

TEST_F(ActorLoopTest, OnlyRegisteredWorkflowsAndTasksWithMatchingTagsAreRun) {
  auto gpu = external(tagged_task("g", 1, {"gpu"}));
  auto cpu = external(tagged_task("c", 1, {"cpu"}));
  auto unregistered = external(task("u"));
  const DefinitionHash cpu_hash(Hash32(crypto::sha256("cpu")));
  const DefinitionHash other_hash(Hash32(crypto::sha256("other")));
  env.submit(*gpu, "gpu", "in");
  env.submit(*cpu, "cpu", "in", cpu_hash);
  env.submit(*unregistered, "other", "in", other_hash);
  env.worker.tags = {"gpu"};
  start(kQuickPolls, {{kDefinition, gpu}, {cpu_hash, cpu}});

  running.run_until([&] { return is_completed(env, "gpu"); });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.script.task_ids(), std::vector<std::string>{"g"});
  for (const char* id : {"cpu", "other"}) {
    const WorkflowSnapshot untouched = env.stored(id);
    EXPECT_TRUE(untouched.state.is<InProgress>()) << id;
    EXPECT_EQ(untouched.state.completed_tasks()->size(), 0u) << id;
  }
  EXPECT_TRUE(events("task execution failed").empty()) << "a skipped task is not an error";
}

TEST_F(ActorLoopTest, FailuresAndTimeoutsAreRecordedAndTheLoopGoesOn) {
  // A failing body and a body past its deadline, each without a retry:
  // both instances fail with their task's error and the worker goes on to
  // the next instance instead of stopping.
  auto failing = external(task("a"));
  auto slow = external(timed_task("t", Duration::from_millis(1)));
  auto fine = external(task("c"));
  const DefinitionHash slow_hash(Hash32(crypto::sha256("slow")));
  const DefinitionHash fine_hash(Hash32(crypto::sha256("fine")));
  env.submit(*failing, "failing", "in");
  env.submit(*slow, "slow", "in", slow_hash);
  env.submit(*fine, "fine", "in", fine_hash);
  env.script.bodies["a"] = [](std::string_view) { return fail("nope"); };
  env.script.hanging.insert("t");
  env.worker.claim_ttl = Duration::from_millis(20);
  start(kQuickPolls, {{kDefinition, failing}, {slow_hash, slow}, {fine_hash, fine}});

  running.run_until([&] {
    return env.stored("failing").state.is<WorkflowSnapshotState::Failed>() &&
           env.stored("slow").state.is<WorkflowSnapshotState::Failed>() && is_completed(env, "fine");
  });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.stored("failing").state.get_if<WorkflowSnapshotState::Failed>()->error, "nope");
  EXPECT_EQ(env.script.task_ids().size(), 3u) << "each body ran once";
  const auto failed = events("task execution failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  std::vector<std::string> failing_fields;
  for (const auto& e : failed) {
    if (e.fields.size() > 1 && e.fields[1] == "instance_id=failing") failing_fields = e.fields;
  }
  EXPECT_EQ(failing_fields, (std::vector<std::string>{"worker_id=w1", "instance_id=failing", "node_id=a",
                                                      "task_id=" + tid("a").to_hex(), "error=nope"}));
}

// A reader following one instance by its id must see each task completed
// once, by the worker that ran it: a claim lost to another worker and an
// attempt scheduled again are no completions.
TEST_F(ActorLoopTest, OnlyABodyTheWorkerRanAndRecordedIsLoggedAsCompleted) {
  auto taken = external(task("t"));
  auto flaky = external(task("f", nullptr, retries(1, Duration::from_millis(1), 1.0f)));
  const DefinitionHash flaky_hash(Hash32(crypto::sha256("flaky")));
  env.submit(*taken, "taken", "in");
  env.submit(*flaky, "flaky", "in", flaky_hash);
  // Another worker claims "taken" just before this one asks for it.
  env.store->before = [&](std::string_view op) {
    if (op == "claim_task" && env.stored("taken").state.is<InProgress>()) {
      (void)env.store->inner.claim_task_now("taken", tid("t"), "w2", Duration::from_secs(3600));
    }
  };
  env.script.script("f", {[] { return fail("flaky"); }, [] { return ok("F"); }});
  start(kQuickPolls, {{kDefinition, taken}, {flaky_hash, flaky}});

  running.run_until([&] { return is_completed(env, "flaky") && env.store->count("claim_task") > 0; });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.script.task_ids(), (std::vector<std::string>{"f", "f"}));
  const auto completed = events("completed task");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0].fields[1], "instance_id=flaky");
  EXPECT_EQ(events("Scheduling retry").size(), 1u);
  EXPECT_TRUE(env.stored("taken").state.is<InProgress>()) << "left to the worker that holds it";
}

TEST_F(ActorLoopTest, AFailedPollIsRetriedAfterAPauseAndTheWorkerResumesByItself) {
  auto wf = external(task("a"));
  env.submit(*wf, "i1", "in");
  env.store->fail("find_runnable_tasks", 1, BackendError::backend("store down"));
  env.store->fail("find_runnable_tasks", 1, BackendError::backend("store down"));
  start(kQuickPolls, {{kDefinition, wf}});

  running.run_until([&] { return is_completed(env, "i1"); });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  const auto failed = events("poll failed, retrying after a pause");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].level, log::Level::Error);
  EXPECT_EQ(failed[0].fields[1], "error=Backend error: store down");
}

TEST_F(ActorLoopTest, AfterAFailedPollTheWorkerPollsAgainHoweverManyHintsArrive) {
  // Ticks an hour apart: only the back-off brings the worker back to the
  // store. Hints of the instances submitted while it waits it out must not
  // keep it from polling (and from ending its back-off).
  env.store->announces = true;
  auto wf = external(task("a"));
  env.store->fail("find_runnable_tasks", 1, BackendError::backend("canceling statement due to statement timeout"));
  start(kNoPollSoon, {{kDefinition, wf}});
  running.run_until([&] { return env.store->count("find_runnable_tasks") == 1; });
  const std::vector<std::string> ids{"i1", "i2", "i3", "i4", "i5", "i6"};
  for (const auto& id : ids) env.submit(*wf, id, "in");

  running.run_until([&] { return std::all_of(ids.begin(), ids.end(), [&](const auto& id) { return is_completed(env, id); }); });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(events("poll failed, retrying after a pause").size(), 1u);
}

// A pause after failed polls is as long as its log line says: an
// announcement queued before it (here: made while the first failing poll
// ran) does not cut it short; only one made during the pause would.
TEST_F(ActorLoopTest, ABackOffWaitsAsLongAsItsLogLineSays) {
  env.store->announces = true;
  auto wf = external(task("a"));
  std::vector<std::chrono::steady_clock::time_point> polls;
  env.store->before = [&](std::string_view op) {
    if (op != "find_runnable_tasks") return;
    polls.push_back(std::chrono::steady_clock::now());
    if (polls.size() == 1) env.submit(*wf, "announced", "in");
  };
  for (int i = 0; i < 2; ++i) env.store->fail("find_runnable_tasks", 1, BackendError::backend("read-only"));
  start(kNoPollSoon, {{kDefinition, wf}});

  running.run_until([&] { return env.store->find("announced") && is_completed(env, "announced"); });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  const auto failed = events("poll failed, retrying after a pause");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].fields[2], "retry_in=1s");
  EXPECT_EQ(failed[1].fields[2], "retry_in=2s");
  ASSERT_EQ(polls.size(), 3u);
  EXPECT_GE(polls[1] - polls[0], std::chrono::seconds(1));
  EXPECT_GE(polls[2] - polls[1], std::chrono::seconds(2)) << "the queued announcement cut the pause short";
}

// Announcements say when to look, never what to take: a worker kept busy by
// a stream of announced work takes next what its poll offers, so a delay
// that comes due meanwhile, or a more urgent task announced after a backlog
// of others, goes first.
TEST_F(ActorLoopTest, AnnouncedWorkNeverHoldsBackWorkDueByTimeOrOfABetterPriority) {
  env.store->announces = true;
  // The stream's tasks have a worse priority than the default.
  auto stream = external(tagged_task("s", 4, {}));
  auto delayed = external(task("a", delay("d", Duration::from_secs(3600), task("b"))));
  const DefinitionHash delayed_hash(Hash32(crypto::sha256("delayed")));
  env.submit(*delayed, "delayed", "in", delayed_hash);
  start(kNoPollSoon, {{kDefinition, stream}, {delayed_hash, delayed}});
  running.run_until([&] { return env.script.task_ids().size() == 1; });

  // Each stream task announces the next one; the first also makes the delay
  // due, while the worker is busy with it.
  int streamed = 0;
  env.script.bodies["s"] = [&](std::string_view) {
    if (streamed == 0) {
      env.store->change("delayed", [](WorkflowSnapshot& s) {
        auto* at = s.state.get_if<InProgress>()->position.get_if<ExecutionPosition::AtDelay>();
        at->wake_at = UtcInstant::now().saturating_sub(Duration::from_secs(1));
      });
    }
    if (++streamed < 20) env.submit(*stream, "s" + std::to_string(streamed), "in");
    return ok("S");
  };
  env.submit(*stream, "s0", "in");
  running.run_until([&] { return is_completed(env, "delayed") && streamed == 20; });

  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.script.task_ids(), (std::vector<std::string>{"a", "s", "b", "s", "s", "s", "s", "s", "s", "s", "s",
                                                              "s", "s", "s", "s", "s", "s", "s", "s", "s", "s", "s"}))
      << "the delay's next task goes right after the task during which it came due";

  // A backlog of announced tasks, then a more urgent one announced after
  // them, all while the worker runs the first of the backlog.
  auto urgent = external(tagged_task("u", 0, {}));
  auto backlog = external(tagged_task("l", 5, {}));
  const DefinitionHash urgent_hash(Hash32(crypto::sha256("urgent")));
  const DefinitionHash backlog_hash(Hash32(crypto::sha256("backlog")));
  WorkerEnv second;
  RunningWorker worker;
  second.store->announces = true;
  second.script.bodies["l"] = [&](std::string_view input) {
    if (input == "first") {
      for (int i = 1; i <= 30; ++i) second.submit(*backlog, "l" + std::to_string(i), "in", backlog_hash);
      second.submit(*urgent, "urgent", "in", urgent_hash);
    }
    return ok("L");
  };
  worker.start(std::move(second.worker), kNoPollSoon, {{backlog_hash, backlog}, {urgent_hash, urgent}},
               second.executor);
  worker.run_until([&] { return second.store->count("find_runnable_tasks") == 1; });
  second.submit(*backlog, "l0", "first", backlog_hash);
  worker.run_until([&] { return second.script.task_ids().size() == 32; });
  worker.handle->shutdown();
  ASSERT_TRUE(worker.join().ok());
  const std::vector<std::string> order = second.script.task_ids();
  EXPECT_EQ(order[1], "u") << "the urgent task starts right after the task during which it was announced";
}

TEST_F(ActorLoopTest, AnIdleWorkerLooksAtOnceAtStartAndThenWhenEachWaitComesDue) {
  // An hour between ticks: only the start and the due times the store
  // names bring the worker to look (this store announces nothing).
  const Duration soon = Duration::from_millis(50);
  auto delayed = external(task("a", delay("d", soon, task("b"))));
  auto retried = external(task("r", nullptr, retries(1, soon, 1.0f)));
  auto unsignalled = external(task("s", timed_signal("w", "go", soon, task("t"))));
  const DefinitionHash retried_hash(Hash32(crypto::sha256("retried")));
  const DefinitionHash unsignalled_hash(Hash32(crypto::sha256("unsignalled")));
  env.submit(*delayed, "delayed", "in");
  env.submit(*retried, "retried", "in", retried_hash);
  env.submit(*unsignalled, "unsignalled", "in", unsignalled_hash);
  env.script.script("r", {[] { return fail("first attempt"); }, [] { return bytes("second attempt"); }});
  start(kNoPollSoon, {{kDefinition, delayed}, {retried_hash, retried}, {unsignalled_hash, unsignalled}});

  running.run_until([&] {
    return is_completed(env, "delayed") && is_completed(env, "retried") && is_completed(env, "unsignalled");
  });
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.script.inputs_of("r").size(), 2u);
  EXPECT_TRUE(events("fallback poll tick").empty());
}

TEST(DueWake, WakesJustAfterTheEarliestKnownTimeAndPausesWhileAPassedOneOffersNothing) {
  using worker::DueWake;
  using worker::SteadyTime;
  const UtcInstant now = UtcInstant::from_unix(1'700'000'000);
  const SteadyTime steady{};
  const auto after = [&](Duration d) { return worker::steady_after(steady, d); };
  const Duration just_after = Duration::from_nanos(1000);
  // The look comes just after the due time; the timer goes off a little
  // before it, so that a late wake-up does not delay the look.
  const auto look_at = [&](const DueWake& due) { return due.wake_at(now, steady).value().look; };
  const auto timer_at = [&](const DueWake& due) { return due.wake_at(now, steady).value().timer; };
  DueWake due;
  EXPECT_FALSE(due.wake_at(now, steady));

  due.replace(now.saturating_add(Duration::from_secs(10)), now);
  EXPECT_EQ(look_at(due), after(Duration::from_secs(10).saturating_add(just_after)));
  EXPECT_EQ(timer_at(due), after(Duration::from_secs(10).saturating_add(just_after).saturating_sub(DueWake::kWakeAhead)));
  due.learn(now.saturating_add(Duration::from_secs(3)));
  due.learn(now.saturating_add(Duration::from_secs(5)));
  EXPECT_EQ(look_at(due), after(Duration::from_secs(3).saturating_add(just_after)));
  EXPECT_FALSE(due.has_come(now));
  EXPECT_TRUE(due.has_come(now.saturating_add(Duration::from_secs(3))));
  // A due time closer than the lead: the timer goes off at once.
  due.learn(now.saturating_add(Duration::from_nanos(100'000)));
  EXPECT_EQ(timer_at(due), steady);
  EXPECT_EQ(look_at(due), after(Duration::from_nanos(101'000)));

  // A store whose clock runs ahead of this process's keeps naming a time
  // that has come here: each look after the first waits twice as long, up
  // to a second, until the store names a time ahead.
  for (const std::uint64_t ms : {1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1000, 1000}) {
    due.replace(now, now);
    EXPECT_EQ(look_at(due), after(Duration::from_millis(ms))) << ms;
    EXPECT_EQ(timer_at(due), look_at(due)) << ms;
  }
  due.replace(now.saturating_add(Duration::from_secs(1)), now);
  EXPECT_EQ(look_at(due), after(Duration::from_secs(1).saturating_add(just_after)));
  due.replace(now, now);
  EXPECT_EQ(look_at(due), after(Duration::from_millis(1)));
  due.replace(std::nullopt, now);
  EXPECT_FALSE(due.wake_at(now, steady));
}

TEST(PollBackoff, StartsAtASecondOrTheShorterPollIntervalAndDoublesUpToAMinute) {
  struct Case {
    Duration interval;
    unsigned failures;
    Duration expected;
  };
  const Case cases[] = {
      {Duration::from_secs(30), 1, Duration::from_secs(1)},
      {Duration::from_secs(30), 2, Duration::from_secs(2)},
      {Duration::from_secs(30), 6, Duration::from_secs(32)},
      {Duration::from_secs(30), 7, Duration::from_secs(60)},
      {Duration::from_secs(30), 9, Duration::from_secs(60)},
      {Duration::from_millis(500), 1, Duration::from_millis(500)},
      {Duration::from_millis(1), 5, Duration::from_millis(16)},
      {Duration::from_millis(1), 4000, Duration::from_secs(60)},
      {Duration::from_secs(300), 1, Duration::from_secs(1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(worker::poll_backoff(c.interval, c.failures), c.expected) << c.interval.debug_text() << " " << c.failures;
  }
}

TEST_F(ActorLoopTest, AShutdownEndsASaveBeingTriedAgainAfterOneMoreAttempt) {
  // The store refuses every save for longer than anyone waits for a
  // worker to stop: the stop ends the retries, not the five-minute lease.
  auto wf = external(task("a"));
  env.submit(*wf, "i1", "in");
  env.script.bodies["a"] = [&](std::string_view) {
    for (int i = 0; i < 1000; ++i) env.store->fail("save_claimed_snapshot", 1, BackendError::backend("read-only"));
    return ok("A");
  };
  start(kNoPollSoon, {{kDefinition, wf}});
  running.run_until([&] { return env.store->count("save_claimed_snapshot") >= 2; });
  const std::size_t before_stop = env.store->count("save_claimed_snapshot");
  running.handle->shutdown();
  ASSERT_TRUE(running.join().ok());
  EXPECT_EQ(env.store->count("save_claimed_snapshot"), before_stop + 1);
  EXPECT_EQ(events("saving the task's outcome failed; giving it up").size(), 1u);
  EXPECT_EQ(env.script.task_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(env.stored("i1").state.is<InProgress>());
}

TEST_F(ActorLoopTest, AZeroPollIntervalEndsTheLoopWithAJoinError) {
  RunningWorker worker;
  worker.start(std::move(env.worker), Duration(), {}, env.executor);
  auto joined = worker.join();
  ASSERT_FALSE(joined.ok());
  EXPECT_EQ(joined.error().message(), "worker task failed: the poll interval must be greater than zero");
  EXPECT_TRUE(worker.join().ok()) << "the second join succeeds at once";
}

TEST_F(ActorLoopTest, DroppingEveryHandleStopsTheLoop) {
  start(kNoPollSoon, {});
  running.handle.reset();
  // The runtime runs out of work once the loop (and its poll timer) is gone.
  running.ctx.run_for(std::chrono::seconds(20));
  EXPECT_TRUE(running.ctx.stopped());
  EXPECT_EQ(events("Worker shutting down").size(), 1u);
}

TEST_F(ActorLoopTest, AShutdownWhileABodyRunsLetsItFinishAndBeRecorded) {
  auto thread = std::make_shared<worker::BodyThread>("test-body", worker::new_worker_mark());
  Gate gate;
  env.executor = worker::run_on_body_thread(thread, [&](std::string_view, SharedBytes) -> TaskOutcome {
    gate.pass();
    return bytes("finished");
  });
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "i1", "in");
  start(kQuickPolls, {{kDefinition, wf}});

  running.run_until([&] { return gate.waiting() == 1; });
  running.handle->shutdown();
  gate.open();
  ASSERT_TRUE(running.join().ok());
  const WorkflowSnapshot s = env.stored("i1");
  EXPECT_EQ(text_of(*s.get_task_result_bytes(tid("a"))), "finished");
  EXPECT_EQ(*position_of(s), ExecutionPosition(ExecutionPosition::AtTask{tid("b")})) << "b never started";
  EXPECT_EQ(events("completed task").size(), 1u);
  EXPECT_EQ(events("Worker shutting down").size(), 1u);
}

// Where a stop finds a worker that has claimed a task and not begun its
// body: its look for work (a claiming one, as the PostgreSQL store's) or
// the claim it makes as it takes a task up, with the store's answer held
// after the claim is made. A store that answers lets the worker learn of
// its claim, however long after the stop it answers as long as it answers
// the worker's pings meanwhile: the claim is let go of before the loop
// ends, and no body runs. One that stays silent is waited for only a grace
// or two; its claim is left to the lease, and the worker says so.
TEST(WorkerStop, LetsGoOfEveryClaimWhoseBodyHasNotBegun) {
  struct Case {
    std::string name;
    bool claims_as_it_polls;
    std::string held;
    bool held_at_first_look;
    bool answered;
    const char* warning;
    // Held well past the grace, the store answering pings all along.
    bool slow = false;
  };
  const char* kUnansweredLook =
      "Worker stopped while the store did not answer its look for work; a claim the look took is left to its lease";
  const char* kUnansweredTask = "Worker stopped while the store did not answer; leaving the task's claim to its lease";
  const Case cases[] = {
      {"the first look", true, "find_and_claim_runnable_tasks", true, true, nullptr},
      {"a later look", true, "find_and_claim_runnable_tasks", false, true, nullptr},
      {"a claim taken as a task is taken up", false, "claim_task", false, true, nullptr},
      {"a later look, the store slow", true, "find_and_claim_runnable_tasks", false, true, nullptr, true},
      {"a claim taken as a task is taken up, the store slow", false, "claim_task", false, true, nullptr, true},
      {"the first look, the store silent", true, "find_and_claim_runnable_tasks", true, false, kUnansweredLook},
      {"a later look, the store silent", true, "find_and_claim_runnable_tasks", false, false, kUnansweredLook},
      {"a claim taken as a task is taken up, the store silent", false, "claim_task", false, false, kUnansweredTask},
  };
  auto wf = external(task("a"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::testing::test_log().clear();
    WorkerEnv env;
    RunningWorker running;
    env.store->claims_as_it_polls = c.claims_as_it_polls;
    env.store->slow_while_holding = c.slow;
    bool looked = false;
    env.worker.on_first_look = [&] { looked = true; };
    if (c.held_at_first_look) {
      env.submit(*wf, "i1", "in");
      env.store->hold_answers(c.held);
    }
    running.start(std::move(env.worker), kQuickPolls, {{kDefinition, wf}}, env.executor);
    if (!c.held_at_first_look) {
      running.run_until([&] { return looked; });
      env.store->hold_answers(c.held);
      env.submit(*wf, "i1", "in");
    }
    running.run_until([&] { return env.store->answers_held() == 1; });
    ASSERT_TRUE(env.claimed("i1", "a"));

    running.handle->shutdown();
    // The stop is heard while the answer is held.
    running.ctx.poll();
    if (c.slow) {
      const auto held_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
      running.run_until([&] { return std::chrono::steady_clock::now() >= held_until; });
    }
    if (c.answered) env.store->let_go();
    ASSERT_TRUE(running.join().ok());
    EXPECT_EQ(env.claimed("i1", "a"), !c.answered) << "a claim left to its lease only by a silent store";
    EXPECT_EQ(env.script.task_ids(), std::vector<std::string>{}) << "no body began";
    EXPECT_EQ(events(kUnansweredLook).size() + events(kUnansweredTask).size(), c.warning ? 1u : 0u);
    if (c.warning) {
      EXPECT_EQ(events(c.warning).size(), 1u);
    }
  }
}

// Runs stored at a join by an earlier version are mended after the first
// look, which the start waits for: the hand-over comes however long the
// mend takes. The worker looks again at once, mending first, and a stop
// ends a mend under way at once.
TEST(WorkerStop, TheMendOfRunsStoredAtAJoinFollowsTheFirstLookAndEndsAtOnce) {
  std::vector<OwnedNode> branches;
  branches.push_back(task("b1"));
  branches.push_back(task("b2"));
  auto wf = external(tasks({"a"}, fork(std::move(branches), task("j"))));
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped during the mend" : "the mend answered");
    WorkerEnv env;
    RunningWorker running;
    env.store->hold_answers("mend_join_hints");
    std::vector<std::string> at_first_look;
    env.worker.on_first_look = [&] { at_first_look = env.store->calls; };
    running.start(std::move(env.worker), kNoPollSoon, {{kDefinition, wf}}, env.executor);
    running.run_until([&] { return env.store->answers_held() == 1; });
    EXPECT_EQ(at_first_look, (std::vector<std::string>{"find_runnable_tasks", "next_due_time"}))
        << "the first look only polls";
    if (stopped) {
      running.handle->shutdown();
    } else {
      env.store->let_go();
      running.run_until([&] { return env.store->count("find_runnable_tasks") == 2; });
      running.handle->shutdown();
    }
    ASSERT_TRUE(running.join().ok());
    EXPECT_EQ(env.store->count("mend_join_hints"), 1u);
    EXPECT_EQ(env.store->count("find_runnable_tasks"), stopped ? 1u : 2u)
        << "the look after the first polls once the mend has answered";
  }
}

}  // namespace
}  // namespace tamzel::runtime::testing
