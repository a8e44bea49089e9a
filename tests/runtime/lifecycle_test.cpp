/*
 * Tests the lifecycle functions that guard a run's start, resume and end, against the store and
 * clock of a Durable fixture, whose store logs each operation and can fail one on request. Each
 * test shapes a stored snapshot with instance(), calls validation, the existing-instance check,
 * prepare_run, prepare_resume, get_resume_input or finalize_execution, and checks the answer's
 * status or error text, the snapshot stored afterwards, the logged store calls and in places the
 * recorded log events and spans. The recorded log is cleared before every test, so event counts
 * see only that test.
 */
#include <gtest/gtest.h>

#include "tests/log/log_fixture.hpp"
#include "tests/runtime/durable_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using P = ExecutionPosition;
using SignalKind = persistence::SignalKind;
using lifecycle::ResumeOutcome;

// A second definition hash, for every case where a stored instance must disagree with kDefinition.
const DefinitionHash kOther = DefinitionHash(Hash32(crypto::sha256("another definition")));
// Sixty seconds before kT0, so a delay ending then is already due.
const UtcInstant kPast = kT0.saturating_sub(Duration::from_secs(60));

// A stored instance of `definition` in a given state.
WorkflowSnapshot instance(const std::function<void(WorkflowSnapshot&)>& shape,
                          const DefinitionHash& definition = kDefinition) {
  // Always id inst-1, created at kT0 with input in, and in progress until shape changes it.
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("inst-1", definition, bytes("in"), kT0);
  shape(s);
  return s;
}

template <class T>
std::string error_of(const Result<T, RuntimeError>& r) {
  // Success becomes <ok>, so success and error rows compare in one column.
  return r.ok() ? "<ok>" : r.error().message();
}

class LifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }

  Result<std::optional<StatusReport>, RuntimeError> check(ConflictPolicy policy, std::string_view id = "inst-1") {
    // block_on runs the coroutine to its end before returning.
    return block_on(lifecycle::check_existing_instance(d.store, id, kDefinition, policy));
  }
  // Puts the snapshot straight into the store without a logged operation, which the checks of
  // d.store.calls rely on.
  void store(const WorkflowSnapshot& s) { d.store.put(s); }

  Durable d;
};

TEST_F(LifecycleTest, InstanceIdsAreMeasuredInBytes) {
  std::string two_byte;
  // Each pair is two bytes, so 129 pairs make 258 bytes, over the 256-byte limit though only 129
  // characters long.
  for (int i = 0; i < 129; ++i) two_byte += "\xC3\xA9";
  const std::pair<std::string, std::string> cases[] = {
      {"", "instance_id must not be empty"},
      {std::string(256, 'a'), "<ok>"},
      {std::string(257, 'a'), "instance_id length 257 exceeds maximum 256 bytes"},
      {two_byte, "instance_id length 258 exceeds maximum 256 bytes"},
  };
  for (const auto& [id, expected] : cases) {
    EXPECT_EQ(error_of(lifecycle::validate_instance_id(id)), expected);
    // Every lifecycle operation refuses it alike, before touching the store.
    if (expected == "<ok>") continue;
    // Rows that pass validation were skipped just above, since they would go on to the store.
    EXPECT_EQ(error_of(check(ConflictPolicy::TerminateExisting, id)), expected);
    EXPECT_EQ(error_of(block_on(lifecycle::prepare_run(d.store, id, kDefinition, TaskHint{},
                                                       ConflictPolicy::TerminateExisting, bytes("in"), d.clock))),
              expected);
    EXPECT_EQ(error_of(block_on(lifecycle::prepare_resume(d.store, id, kDefinition, d.clock))), expected);
  }
  // Neither the valid id, which was only validated, nor any invalid one reached the store.
  EXPECT_TRUE(d.store.calls.empty());
}

// mismatch is the answer whenever a stored instance has another definition, except under
// TerminateExisting, which does not read the store here at all.
TEST_F(LifecycleTest, ExistingInstanceUnderEachPolicy) {
  const std::string mismatch = "Workflow definition mismatch: expected hash '" + kDefinition.to_hex() +
                               "', found '" + kOther.to_hex() + "'";
  struct Case {
    const char* name;
    std::optional<DefinitionHash> stored;  // none: no instance
    ConflictPolicy policy;
    std::string expected;                  // "go on", or the error text
  };
  const Case cases[] = {
      {"fail, none", std::nullopt, ConflictPolicy::Fail, "go on"},
      {"fail, same definition", kDefinition, ConflictPolicy::Fail, "Workflow instance already exists: inst-1"},
      {"fail, other definition", kOther, ConflictPolicy::Fail, mismatch},
      {"use existing, other definition", kOther, ConflictPolicy::UseExisting, mismatch},
      {"use existing, none", std::nullopt, ConflictPolicy::UseExisting, "go on"},
      {"terminate, other definition", kOther, ConflictPolicy::TerminateExisting, "go on"},
  };
  for (const auto& c : cases) {
    // Every row starts with no instance and an empty call log, so rows do not see each other's
    // instance.
    d.store.remove("inst-1");
    d.store.calls.clear();
    if (c.stored) store(instance([](WorkflowSnapshot&) {}, *c.stored));
    auto r = check(c.policy);
    // go on stands for success without a status, a status for success carrying one.
    const std::string got = !r ? r.error().message() : (r->has_value() ? "a status" : "go on");
    EXPECT_EQ(got, c.expected) << c.name;
  }
  EXPECT_TRUE(d.store.calls.empty()) << "terminate_existing reads nothing";

  // The failure injected on find_snapshot reaches the caller under Fail as a backend error with
  // its own text.
  d.store.fail("find_snapshot", 1, BackendError::backend("disk on fire"));
  EXPECT_EQ(error_of(check(ConflictPolicy::Fail)), "Backend error: disk on fire");
}

// The status comes from the stored state alone: the delay ending at kPast is already due yet is
// still reported as Waiting with that time, and an instance at a fork reports Waiting with the
// fork's time.
TEST_F(LifecycleTest, UseExistingReportsTheStoredStatusWithoutTheClock) {
  struct Case {
    const char* name;
    std::function<void(WorkflowSnapshot&)> shape;
    WorkflowStatus status;
    std::optional<std::string> output;
  };
  const Case cases[] = {
      {"completed", [](WorkflowSnapshot& s) { s.mark_completed(bytes("done")); }, WorkflowStatus::Completed{},
       "done"},
      {"failed", [](WorkflowSnapshot& s) { s.mark_failed("boom"); }, WorkflowStatus::Failed{"boom"}, std::nullopt},
      {"paused",
       [](WorkflowSnapshot& s) { s.mark_paused(PauseRequest{"hold", "ops", kT0}); },
       WorkflowStatus::Paused{"hold", "ops"}, std::nullopt},
      {"delay already due",
       [](WorkflowSnapshot& s) { s.update_position(P::AtDelay{tid("d"), kPast, kPast, tid("b")}); },
       WorkflowStatus::Waiting{kPast, tid("d")}, std::nullopt},
      {"fork", [](WorkflowSnapshot& s) { s.update_position(P::AtFork{tid("f"), {}, kT0}); },
       WorkflowStatus::Waiting{kT0, tid("f")}, std::nullopt},
      {"signal without timeout",
       [](WorkflowSnapshot& s) { s.update_position(P::AtSignal{tid("s"), "go", std::nullopt, std::nullopt}); },
       WorkflowStatus::AwaitingSignal{tid("s"), "go", std::nullopt}, std::nullopt},
      {"at a task", [](WorkflowSnapshot& s) { s.update_position(P::AtTask{tid("a")}); },
       WorkflowStatus::InProgress{}, std::nullopt},
  };
  for (const auto& c : cases) {
    store(instance(c.shape));
    auto r = check(ConflictPolicy::UseExisting);
    ASSERT_TRUE(r && r->has_value()) << c.name;
    EXPECT_EQ((*r)->status, c.status) << c.name;
    // Only the completed row carries an output.
    EXPECT_EQ((*r)->output ? std::optional<std::string>(text_of(*(*r)->output)) : std::nullopt, c.output) << c.name;
  }
}

TEST_F(LifecycleTest, PreparedRunStandsAtItsFirstTaskWithItsHint) {
  // Task a with priority 2 and tag gpu; prepare_run copies the priority and the tags onto the
  // snapshot.
  const TaskHint first{tid("a"), 2, {"gpu"}};
  auto r = block_on(lifecycle::prepare_run(d.store, "inst-1", kDefinition, first, ConflictPolicy::Fail,
                                           bytes("in"), d.clock));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r->state.position(), P(P::AtTask{tid("a")}));
  EXPECT_EQ(r->task_priority, std::optional<std::uint8_t>(2));
  EXPECT_EQ(r->task_tags, std::vector<std::string>{"gpu"});
  EXPECT_EQ(text_of(*r->initial_input), "in");
  EXPECT_EQ(r->trace_parent, std::nullopt) << "no span export in this process";
  // created_at is kept as whole Unix seconds of d.clock, which reads kT0 here.
  EXPECT_EQ(r->created_at, static_cast<std::uint64_t>(kT0.unix_secs()));
  EXPECT_EQ(d.stored(), *r);
  // Under Fail with no instance the only store call is the conditional insert; nothing is looked
  // up first.
  EXPECT_EQ(d.store.calls, std::vector<std::string>{"insert_snapshot_if_absent"});

  std::vector<std::string> fields;
  // Fields are compared in the recorder's order; if several prepare_run spans were recorded, the
  // last one is checked.
  for (const auto& span : log::testing::test_log().recorder->spans()) {
    if (span.name == "lifecycle.prepare_run") fields = span.fields;
  }
  EXPECT_EQ(fields, (std::vector<std::string>{
                        "definition_hash=DefinitionHash(" + kDefinition.to_hex() + ")",
                        "first_task=TaskHint { id: TaskId(" + tid("a").to_hex() + "), priority: Some(2), tags: [\"gpu\"] }",
                        "conflict_policy=Fail", "instance_id=inst-1"}));
}

// The old instance is failed and has another definition, and also has a cancel request, a pause
// request and a buffered event, which must all go with it.
TEST_F(LifecycleTest, TerminateExistingReplacesTheInstanceWithItsRequestsAndEvents) {
  store(instance([](WorkflowSnapshot& s) { s.mark_failed("old"); }, kOther));
  d.store.request("inst-1", SignalKind::Cancel);
  d.store.request("inst-1", SignalKind::Pause);
  d.store.send("inst-1", "go", "E");

  auto r = block_on(lifecycle::prepare_run(d.store, "inst-1", kDefinition, TaskHint{tid("a"), {}, {}},
                                           ConflictPolicy::TerminateExisting, bytes("new"), d.clock));
  ASSERT_TRUE(r);
  EXPECT_EQ(d.stored().definition_hash, kDefinition);
  EXPECT_TRUE(d.stored().state.is<WorkflowSnapshotState::InProgress>());
  EXPECT_FALSE(d.store.pending("inst-1", SignalKind::Cancel));
  EXPECT_FALSE(d.store.pending("inst-1", SignalKind::Pause));
  EXPECT_EQ(d.store.buffered("inst-1", "go"), 0u);
  // Exactly one termination is logged for the one replaced instance.
  EXPECT_EQ(log::testing::test_log().recorder->events("terminating existing instance before restart").size(), 1u);

  // With nothing to replace: a look that expects to find nothing (no
  // failed load, so no error logged or traced) and the save.
  log::testing::test_log().clear();
  d.store.calls.clear();
  ASSERT_TRUE(block_on(lifecycle::prepare_run(d.store, "inst-2", kDefinition, TaskHint{},
                                              ConflictPolicy::TerminateExisting, bytes("in"), d.clock)));
  EXPECT_EQ(d.store.calls, (std::vector<std::string>{"find_snapshot", "insert_snapshot_if_absent"}));
  EXPECT_TRUE(log::testing::test_log().recorder->events("terminating existing instance before restart").empty());
}

// A stored instance that cannot be read back is what replacing is for: a
// look-up that fails is followed by the delete all the same.
TEST_F(LifecycleTest, TerminateExistingReplacesAnInstanceThatCannotBeRead) {
  auto replace = [&] {
    return block_on(lifecycle::prepare_run(d.store, "inst-1", kDefinition, TaskHint{tid("a"), {}, {}},
                                           ConflictPolicy::TerminateExisting, bytes("new"), d.clock));
  };
  // The old instance is there, but the look-up below will fail before it can be read.
  store(instance([](WorkflowSnapshot& s) { s.mark_failed("old"); }, kOther));
  d.store.request("inst-1", SignalKind::Pause);
  // The look-up fails as unreadable, yet the delete still runs and the pending pause goes with the
  // snapshot.
  d.store.fail("find_snapshot", 1, BackendError::serialization("unreadable"));
  ASSERT_TRUE(replace());
  EXPECT_EQ(d.stored().definition_hash, kDefinition);
  EXPECT_FALSE(d.store.pending("inst-1", SignalKind::Pause));

  // A look-up that failed for nothing stored: the delete finds nothing to
  // remove, and the instance is created.
  d.store.remove("inst-1");
  d.store.fail("find_snapshot", 1, BackendError::backend("connection lost"));
  ASSERT_TRUE(replace());
  // The new instance is in progress, stored without error despite the failed look-up.
  EXPECT_TRUE(d.stored().state.is<WorkflowSnapshotState::InProgress>());

  // A store that fails both ways reports the delete's failure; nothing new
  // was saved over the old instance.
  d.store.calls.clear();
  d.store.fail("find_snapshot", 1, BackendError::backend("connection lost"));
  d.store.fail("delete_snapshot", 1, BackendError::backend("still lost"));
  // With both failing, the delete's error is the one reported, not the look-up's.
  EXPECT_EQ(error_of(replace()), "Backend error: still lost");
  EXPECT_EQ(d.store.count("save_snapshot"), 0u);
}

// Another caller's create lands between this one's look-up and its create:
// that instance is replaced too, by one delete more, and never tried over
// and over.
TEST_F(LifecycleTest, TerminateExistingReplacesAnInstanceAnotherCallerCreatedMeanwhile) {
  // Another caller's instance of the other definition, put in just before the first insert so that
  // insert finds it present.
  const WorkflowSnapshot theirs = instance([](WorkflowSnapshot&) {}, kOther);
  int creates = 0;
  d.store.before = [&](std::string_view op) {
    // Only inserts are counted; the hook ignores every other operation.
    if (op != "insert_snapshot_if_absent") return;
    if (++creates == 1) d.store.put(theirs);
    // Only keeps a run that never deletes it from creating for ever.
    if (creates == 5) d.store.remove("inst-1");
  };
  auto r = block_on(lifecycle::prepare_run(d.store, "inst-1", kDefinition, TaskHint{tid("a"), {}, {}},
                                           ConflictPolicy::TerminateExisting, bytes("new"), d.clock));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(d.stored().definition_hash, kDefinition);
  // Two creates: the one that met theirs and the one after the single extra delete; five would
  // mean the run kept creating without deleting until the hook removed the instance.
  EXPECT_EQ(creates, 2);
  // Only one delete, since the look-up before the first create found nothing to delete.
  EXPECT_EQ(d.store.count("delete_snapshot"), 1u);
}

TEST_F(LifecycleTest, ResumeAnswersFinishedAndPausedInstancesAsStored) {
  // Resuming an id with no snapshot is an error, not an outcome.
  EXPECT_EQ(error_of(d.prepare_resume()), "Snapshot not found: inst-1");

  store(instance([](WorkflowSnapshot& s) { s.mark_completed(bytes("x")); }, kOther));
  // A finished instance of another definition is still refused on its definition before its state
  // is looked at.
  EXPECT_EQ(error_of(d.prepare_resume()), "Workflow definition mismatch: expected hash '" + kDefinition.to_hex() +
                                              "', found '" + kOther.to_hex() + "'");

  store(instance([](WorkflowSnapshot& s) { s.mark_failed("boom"); }));
  auto r = d.prepare_resume();
  ASSERT_TRUE(r);
  // A failed instance is answered as an outcome, AlreadyTerminal, carrying its stored status.
  ASSERT_TRUE(std::holds_alternative<ResumeOutcome::AlreadyTerminal>(r->value));
  EXPECT_EQ(std::get<ResumeOutcome::AlreadyTerminal>(r->value).status, WorkflowStatus(WorkflowStatus::Failed{"boom"}));

  // A paused instance is answered as paused; a cancel of it applies at once,
  // and the next resume answers the cancel.
  store(instance([](WorkflowSnapshot& s) { s.mark_paused(PauseRequest{"hold", "ops", kT0}); }));
  r = d.prepare_resume();
  ASSERT_TRUE(r);
  ASSERT_TRUE(std::holds_alternative<ResumeOutcome::Paused>(r->value));
  EXPECT_EQ(std::get<ResumeOutcome::Paused>(r->value).status, WorkflowStatus(WorkflowStatus::Paused{"hold", "ops"}));
  // request here returns whether the cancel was taken; after it nothing is pending.
  ASSERT_TRUE(d.store.request("inst-1", SignalKind::Cancel, "stop", "ops"));
  EXPECT_FALSE(d.store.pending("inst-1", SignalKind::Cancel));
  r = d.prepare_resume();
  ASSERT_TRUE(r);
  // The resume after the cancel sees the cancelled state, with the reason and requester from the
  // request.
  ASSERT_TRUE(std::holds_alternative<ResumeOutcome::AlreadyTerminal>(r->value));
  EXPECT_EQ(std::get<ResumeOutcome::AlreadyTerminal>(r->value).status,
            WorkflowStatus(WorkflowStatus::Cancelled{"stop", "ops"}));
}

TEST_F(LifecycleTest, ResumeInputIsTheLastOutputOrTheInitialInput) {
  struct Case {
    const char* name;
    std::function<void(WorkflowSnapshot&)> shape;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing completed", [](WorkflowSnapshot&) {}, "in"},
      {"last output", [](WorkflowSnapshot& s) {
         s.mark_task_completed(tid("a"), bytes("A"));
         s.mark_task_completed(tid("b"), bytes("B"));
       }, "B"},
      {"not in progress", [](WorkflowSnapshot& s) { s.mark_failed("x"); },
       "Cannot resume workflow: workflow not in progress"},
      {"results without a last one", [](WorkflowSnapshot& s) {
         s.mark_task_completed(tid("a"), bytes("A"));
         // Clearing the last task id leaves a recorded result with no last task, which
         // get_resume_input refuses rather than picking one.
         s.state.get_if<WorkflowSnapshotState::InProgress>()->last_completed_task_id.reset();
       }, "Cannot resume workflow: no task results available"},
      {"no initial input", [](WorkflowSnapshot& s) { s.initial_input.reset(); },
       "Cannot resume workflow: no completed tasks and initial input not stored"},
  };
  for (const auto& c : cases) {
    auto r = lifecycle::get_resume_input(instance(c.shape));
    EXPECT_EQ(r ? text_of(*r) : r.error().message(), c.expected) << c.name;
  }
}

TEST_F(LifecycleTest, FinalizationTurnsEachEndIntoItsStatus) {
  // Five seconds after kT0, the wake time carried by the waiting rows.
  const UtcInstant wake = kT0.saturating_add(Duration::from_secs(5));
  struct Case {
    const char* name;
    std::function<void(WorkflowSnapshot&)> working;  // the run's snapshot
    std::function<void(RecordingStore&)> store;           // what the store holds meanwhile
    Result<SharedBytes, RuntimeError> result;
    WorkflowStatus status;
    std::string stored_state;  // after finalization; "" when none is stored
  };
  // Cancelled and paused ends report the reason and requester read back from the store, not those
  // in the error; a wait at a delay takes its task from the snapshot's position, while a wait
  // elsewhere has an empty TaskId.
  Case cases[] = {
      {"completed", [](WorkflowSnapshot&) {}, nullptr, bytes("out"), WorkflowStatus::Completed{}, "Completed"},
      {"cancelled, details read back", [](WorkflowSnapshot&) {},
       [](RecordingStore& s) {
         s.change("inst-1", [](WorkflowSnapshot& x) { x.mark_cancelled("stored reason", "u", std::nullopt); });
       },
       Err(RuntimeError(WorkflowError(WorkflowError::Cancelled{"error's reason", "x"}))),
       WorkflowStatus::Cancelled{"stored reason", "u"}, "Cancelled"},
      {"cancelled, instance gone", [](WorkflowSnapshot&) {}, [](RecordingStore& s) { s.remove("inst-1"); },
       Err(RuntimeError(WorkflowError(WorkflowError::Cancelled{}))), WorkflowStatus::Cancelled{}, ""},
      {"paused", [](WorkflowSnapshot&) {},
       [](RecordingStore& s) {
         s.change("inst-1", [](WorkflowSnapshot& x) { x.mark_paused(PauseRequest{"r", "u", kT0}); });
       },
       Err(RuntimeError(WorkflowError(WorkflowError::Paused{}))), WorkflowStatus::Paused{"r", "u"}, "Paused"},
      {"waiting at a delay",
       [&](WorkflowSnapshot& s) { s.update_position(P::AtDelay{tid("d"), kT0, wake, std::nullopt}); }, nullptr,
       Err(RuntimeError(WorkflowError(WorkflowError::WaitingUntil{wake}))), WorkflowStatus::Waiting{wake, tid("d")},
       "InProgress"},
      {"waiting elsewhere", [](WorkflowSnapshot&) {}, nullptr,
       Err(RuntimeError(WorkflowError(WorkflowError::WaitingUntil{wake}))), WorkflowStatus::Waiting{wake, TaskId{}},
       "InProgress"},
      {"awaiting a signal", [](WorkflowSnapshot&) {}, nullptr,
       Err(RuntimeError(WorkflowError(WorkflowError::AwaitingSignal{"go", tid("s"), std::nullopt}))),
       WorkflowStatus::AwaitingSignal{tid("s"), "go", std::nullopt}, "InProgress"},
      {"failed", [](WorkflowSnapshot&) {}, nullptr, Err(RuntimeError(RuntimeError::Task{text_failure("boom")})),
       WorkflowStatus::Failed{"boom"}, "Failed"},
  };
  for (auto& c : cases) {
    // Each row gets its own fixture, so no state carries from one row to the next.
    Durable run;
    WorkflowSnapshot s = instance(c.working);
    // The store holds an in-progress inst-1, which the row's store function may then change or
    // remove.
    run.store.put(instance([](WorkflowSnapshot&) {}));
    if (c.store) c.store(run.store);
    run.store.saved.clear();
    auto r = block_on(lifecycle::finalize_execution(run.store, s, std::move(c.result), run.clock));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // Only a completed end carries an output.
    EXPECT_EQ(r->output.has_value(), c.status.is<WorkflowStatus::Completed>()) << c.name;
    auto stored = run.store.find("inst-1");
    // Waiting ends leave the stored instance InProgress; a cancel of a removed instance stores
    // nothing, so the state is compared as an empty name.
    EXPECT_EQ(stored ? std::string(stored->state.name()) : "", c.stored_state)
        << c.name;
  }
  // Events gather over every row, since the log is only cleared in SetUp; one row parks at a
  // signal with no timeout, so its last field is wake_at=None.
  const auto parked = log::testing::test_log().recorder->events("workflow parked at signal");
  ASSERT_EQ(parked.size(), 1u);
  EXPECT_EQ(parked[0].fields.back(), "wake_at=None");
  const auto failed = log::testing::test_log().recorder->events("workflow failed");
  ASSERT_EQ(failed.size(), 1u);
  // The single failed row is logged at Error level.
  EXPECT_EQ(failed[0].level, log::Level::Error);
}

// Finalization reports an end only once the store holds it: a save of the
// completed or the failed state that the store refuses for as long as it is
// tried is the storage error, and the instance stays as it was.
TEST_F(LifecycleTest, FinalizationReportsARefusedSaveAsTheStorageError) {
  store(instance([](WorkflowSnapshot&) {}));
  // Kept so every finalization below starts from, and is checked against, the same stored
  // instance.
  const WorkflowSnapshot before = d.stored();
  WorkflowSnapshot s = before;
  d.store.fail_from("save_snapshot");
  auto completed = block_on(lifecycle::finalize_execution(d.store, s, bytes("out"), d.clock));
  EXPECT_EQ(error_of(completed), "Backend error: injected failure");

  // Starts again from the stored copy, since the first finalization may have changed s.
  s = before;
  auto failed = block_on(lifecycle::finalize_execution(
      d.store, s, Err(RuntimeError(RuntimeError::Task{text_failure("boom")})), d.clock));
  EXPECT_EQ(error_of(failed), "Backend error: injected failure");
  // Neither refused end reached the store.
  EXPECT_EQ(d.stored(), before);
}

// Someone else finished the instance while this run went on (another resume
// completed it, a client cancelled it): the run's own end is not written
// over it, and the stored state is what finalization reports.
TEST_F(LifecycleTest, FinalizationOfAnInstanceFinishedElsewhereReportsTheStoredState) {
  // The store already holds a completed instance with output theirs, while mine is still in
  // progress.
  store(instance([](WorkflowSnapshot& s) { s.mark_completed(bytes("theirs")); }));
  WorkflowSnapshot mine = instance([](WorkflowSnapshot&) {});
  auto completed = block_on(lifecycle::finalize_execution(d.store, mine, bytes("mine"), d.clock));
  ASSERT_TRUE(completed);
  EXPECT_EQ(completed->status, WorkflowStatus(WorkflowStatus::Completed{}));
  // The output is the stored one, not the run's own.
  EXPECT_EQ(text_of(*completed->output), "theirs");

  mine = instance([](WorkflowSnapshot&) {});
  // A run that failed still reports the stored completed state with its output.
  auto failed = block_on(lifecycle::finalize_execution(
      d.store, mine, Err(RuntimeError(RuntimeError::Task{text_failure("boom")})), d.clock));
  ASSERT_TRUE(failed);
  EXPECT_EQ(text_of(*failed->output), "theirs");
  EXPECT_TRUE(d.stored().state.is<WorkflowSnapshotState::Completed>());
}

}  // namespace
}  // namespace tamzel::runtime::testing
