// The store contract, run against both stores: what the engine, the worker
// and the Python layer may rely on whichever store stands behind the four
// interfaces. Where the stores differ by design the last case shows both
// sides; the PostgreSQL suites cover what only that store has (history,
// task rows, one claim per instance).
#include <gtest/gtest.h>

#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using persistence::Store;
using persistence::TaskClaim;
using S = WorkflowSnapshotState;

class StoreContract : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (is_postgres()) {
      ASSERT_FALSE(postgres::testing::cluster_url().empty()) << "no cluster URL; run through ctest";
      auto pg = run(postgres::PostgresBackend::connect_with_options(postgres::testing::fresh_database_url("contract"),
                                                                    {}, quick_listener()));
      ASSERT_TRUE(pg.ok()) << pg.error().display();
      pg_.emplace(std::move(pg).value());
      store_ = &*pg_;
    } else {
      store_ = &mem_;
    }
  }

  bool is_postgres() const { return std::string_view(GetParam()) == "postgres"; }
  Store& store() { return *store_; }
  template <class T>
  T run(Async<T> op) {
    return rt_.run(std::move(op));
  }
  void save(const WorkflowSnapshot& s) { ok(run(store().save_snapshot(s))); }
  WorkflowSnapshot stored_in_state(std::string instance_id, std::string_view state) {
    return saved_step_by_step(std::move(instance_id), state, [this](const WorkflowSnapshot& s) { save(s); });
  }
  WorkflowSnapshot load(std::string_view instance_id) { return ok(run(store().load_snapshot(instance_id))); }
  // Which instance is stored under the id, as a read tells it.
  persistence::Incarnation incarnation_of(std::string_view instance_id) {
    persistence::RunFence fence;
    ok(run(store().load_snapshot_fenced(instance_id, fence)));
    return *fence.incarnation;
  }
  std::string output_of(std::string_view instance_id, std::string_view task) {
    return text(ok(run(store().load_task_result(instance_id, tid(task)))));
  }
  std::vector<std::string> offered(std::string_view worker, std::vector<std::string> tags = {},
                                   std::size_t limit = 10) {
    std::vector<std::string> ids;
    for (const auto& t : ok(run(store().find_available_tasks(worker, limit, Duration::from_secs(300), tags)))) {
      ids.push_back(*t.instance_id);
    }
    return ids;
  }

  postgres::testing::TestRuntime rt_;
  InMemoryBackend mem_;
  std::optional<postgres::PostgresBackend> pg_;
  Store* store_ = nullptr;
};

// Both stores hand back what was saved; the flag that an output still has
// to be written belongs to the caller's copy, not to the stored state.
WorkflowSnapshot as_stored(WorkflowSnapshot s) {
  s.last_output_pending = false;
  return s;
}

TEST_P(StoreContract, SnapshotsLoadBackAsSavedInEveryState) {
  for (const char* state : {"InProgress", "Paused", "Cancelled", "Completed", "Failed"}) {
    SCOPED_TRACE(state);
    const std::string id = std::string("i-") + state;
    auto saved = stored_in_state(id, state);
    EXPECT_EQ(as_stored(load(id)), as_stored(saved));
  }
  // Routing data and retry bookkeeping travel with the snapshot.
  auto s = at_task("routed", "a");
  s.task_priority = 1;
  s.task_tags = {"gpu", "eu"};
  s.trace_parent = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01";
  s.record_retry(tid("a"), RetryPolicy{3, Duration::from_millis(250), 2.0f, std::nullopt}, "boom", "w1", kT0);
  s.set_task_deadline(tid("a"), Duration::from_secs(30), kT0);
  save(s);
  EXPECT_EQ(as_stored(load("routed")), as_stored(s));

  // A later save of an unfinished instance replaces the stored one.
  s.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(60), tid("e")}, kT0);
  save(s);
  EXPECT_EQ(as_stored(load("routed")), as_stored(s));
}

TEST_P(StoreContract, AMissingInstanceIsNotFoundWithItsId) {
  const std::string expected = "Snapshot not found: nope";
  EXPECT_EQ(error_text(run(store().load_snapshot("nope"))), expected);
  EXPECT_EQ(error_text(run(store().delete_snapshot("nope"))), expected);
  EXPECT_EQ(error_text(run(store().save_task_result("nope", tid("a"), b("x")))), expected);
  EXPECT_EQ(error_text(run(store().load_task_result("nope", tid("a")))), expected);
  EXPECT_EQ(error_text(run(store().unpause("nope"))), expected);
  EXPECT_EQ(error_text(run(store().store_signal("nope", SignalKind::Pause, request("r")))), expected);
  auto missing = run(store().load_snapshot("nope"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, BackendError::Kind::NotFound);
  // Reading and clearing requests and events need no instance.
  EXPECT_FALSE(ok(run(store().get_signal("nope", SignalKind::Cancel))));
  ok(run(store().clear_signal("nope", SignalKind::Cancel)));
  EXPECT_FALSE(ok(run(store().consume_event("nope", "go"))));
  EXPECT_FALSE(ok(run(store().check_and_pause("nope"))));
  EXPECT_FALSE(ok(run(store().check_and_cancel("nope", std::nullopt))));
}

TEST_P(StoreContract, ASavedTaskResultIsSeenByLoadsAndStaysReadableAfterTheRunEnds) {
  save(at_task("i1", "a"));
  ok(run(store().save_task_result("i1", tid("a"), b("out"))));
  auto s = load("i1");
  EXPECT_EQ(text(s.get_last_task_output()), "out");
  EXPECT_EQ(output_of("i1", "a"), "out");
  EXPECT_EQ(output_of("i1", "other"), "<none>");

  // Outputs recorded while the run was in progress are still answered once
  // it has completed or failed; a task it never completed is not.
  for (const char* state : {"Completed", "Failed"}) {
    SCOPED_TRACE(state);
    const std::string id = std::string("done-") + state;
    stored_in_state(id, state);
    EXPECT_EQ(output_of(id, "a"), "out-a");
    EXPECT_EQ(output_of(id, "b"), "out-b");
    EXPECT_EQ(output_of(id, "never-ran"), "<none>");
  }
  // A paused instance takes no new output into its snapshot.
  stored_in_state("paused", "Paused");
  ok(run(store().save_task_result("paused", tid("z"), b("late"))));
  EXPECT_EQ(output_of("paused", "z"), "<none>");
  EXPECT_EQ(output_of("paused", "a"), "out-a");
}

// Several outputs saved at once land as if saved one after another: the
// last is the task completed last, and a later output for a task replaces
// an earlier one.
TEST_P(StoreContract, TaskResultsSavedTogetherLandAsIfSavedInTurn) {
  save(at_task("i1", "a"));
  ok(run(store().save_task_results("i1", {{tid("a"), b("first")}, {tid("b"), b("out-b")}, {tid("a"), b("out-a")}})));
  auto s = load("i1");
  EXPECT_EQ(text(s.get_last_task_output()), "out-a");
  EXPECT_EQ(output_of("i1", "a"), "out-a");
  EXPECT_EQ(output_of("i1", "b"), "out-b");

  EXPECT_EQ(error_text(run(store().save_task_results("nope", {{tid("a"), b("x")}}))), "Snapshot not found: nope");
  // A paused instance takes none of them into its snapshot.
  stored_in_state("paused", "Paused");
  ok(run(store().save_task_results("paused", {{tid("y"), b("late")}, {tid("z"), b("late")}})));
  EXPECT_EQ(output_of("paused", "y"), "<none>");
  EXPECT_EQ(output_of("paused", "z"), "<none>");
}

TEST_P(StoreContract, DeletingFreesTheIdForANewInstance) {
  stored_in_state("i1", "InProgress");
  ok(run(store().delete_snapshot("i1")));
  EXPECT_EQ(error_text(run(store().load_snapshot("i1"))), "Snapshot not found: i1");
  auto fresh = at_task("i1", "c");
  save(fresh);
  EXPECT_EQ(as_stored(load("i1")), as_stored(fresh));
  EXPECT_EQ(output_of("i1", "a"), "<none>");
}

TEST_P(StoreContract, RequestsAreRefusedByStateAndReplacedByKind) {
  struct Case {
    const char* state;
    SignalKind kind;
    const char* error;
  };
  const Case refused[] = {
      {"Completed", SignalKind::Cancel, "Cannot cancel workflow in state: Completed"},
      {"Failed", SignalKind::Cancel, "Cannot cancel workflow in state: Failed"},
      {"Completed", SignalKind::Pause, "Cannot pause workflow in state: Completed"},
      {"Failed", SignalKind::Pause, "Cannot pause workflow in state: Failed"},
      {"Cancelled", SignalKind::Pause, "Cannot pause workflow in state: Cancelled"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.state) + " " + std::string(persistence::signal_kind_text(c.kind)));
    const std::string id = std::string(c.state) + "-" + std::string(persistence::signal_kind_text(c.kind));
    stored_in_state(id, c.state);
    EXPECT_EQ(error_text(run(store().store_signal(id, c.kind, request("why")))), c.error);
    EXPECT_FALSE(ok(run(store().get_signal(id, c.kind))));
  }

  save(at_task("live", "a"));
  ok(run(store().store_signal("live", SignalKind::Pause, request("first"))));
  ok(run(store().store_signal("live", SignalKind::Pause, SignalRequest{std::nullopt, "ops", kT0})));
  ok(run(store().store_signal("live", SignalKind::Cancel, request("stop"))));
  auto pause = ok(run(store().get_signal("live", SignalKind::Pause)));
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->reason, std::nullopt);  // replaced whole
  EXPECT_EQ(pause->requested_by, "ops");
  ok(run(store().clear_signal("live", SignalKind::Pause)));
  EXPECT_FALSE(ok(run(store().get_signal("live", SignalKind::Pause))));
  auto cancel = ok(run(store().get_signal("live", SignalKind::Cancel)));
  ASSERT_TRUE(cancel);
  EXPECT_EQ(cancel->reason, "stop");
  ok(run(store().clear_signal("live", SignalKind::Pause)));  // clearing what is gone succeeds
}

TEST_P(StoreContract, ChecksApplyAPauseToAnInstanceInProgressAndACancelAlsoToAPausedOne) {
  stored_in_state("i1", "InProgress");
  EXPECT_FALSE(ok(run(store().check_and_pause("i1"))));  // nothing pending
  ok(run(store().store_signal("i1", SignalKind::Pause, SignalRequest{"maintenance", "ops", kT0})));
  EXPECT_TRUE(ok(run(store().check_and_pause("i1"))));
  auto paused = load("i1");
  const auto* p = paused.state.get_if<S::Paused>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->reason, "maintenance");
  EXPECT_EQ(p->paused_by, "ops");
  EXPECT_EQ(p->position, ExecutionPosition(ExecutionPosition::AtTask{tid("c")}));
  EXPECT_EQ(text(p->completed_tasks.at(tid("a")).output), "out-a");
  EXPECT_FALSE(ok(run(store().get_signal("i1", SignalKind::Pause))));

  // A cancel of a paused instance cancels it at once, with its reason and
  // requester: nobody runs a paused instance to apply a request, so one left
  // stored would leave it paused for good. The task it stood at is the one
  // stopped, and the results stay readable.
  ok(run(store().store_signal("i1", SignalKind::Cancel, SignalRequest{"done", "ops", kT0})));
  EXPECT_FALSE(ok(run(store().get_signal("i1", SignalKind::Cancel))));
  const auto cancelled = load("i1");
  const auto* c = cancelled.state.get_if<S::Cancelled>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->reason, "done");
  EXPECT_EQ(c->cancelled_by, "ops");
  EXPECT_EQ(c->interrupted_at_task, tid("c"));
  EXPECT_EQ(output_of("i1", "b"), "out-b");
  EXPECT_EQ(error_text(run(store().unpause("i1"))),
            "Cannot pause workflow in state: Workflow is not paused (current state: \"Cancelled\")");

  // A cancel stored while the instance ran, and overtaken by a pause a
  // check of pauses alone applied first, still reaches the paused instance:
  // at the next check for it, or at the unpause, which never lets the
  // instance run past it.
  for (const bool by_unpause : {false, true}) {
    SCOPED_TRACE(by_unpause ? "by the unpause" : "by a check");
    const std::string id = by_unpause ? "i3" : "i4";
    stored_in_state(id, "InProgress");
    ok(run(store().store_signal(id, SignalKind::Cancel, SignalRequest{"late", "ops", kT0})));
    ok(run(store().store_signal(id, SignalKind::Pause, request("hold"))));
    ASSERT_TRUE(ok(run(store().check_and_pause(id))));
    if (by_unpause) {
      EXPECT_EQ(ok(run(store().unpause(id))).state.name(), "Cancelled");
    } else {
      EXPECT_TRUE(ok(run(store().check_and_cancel(id, std::nullopt))));
    }
    const auto stopped = load(id);
    ASSERT_TRUE(stopped.state.get_if<S::Cancelled>());
    EXPECT_EQ(stopped.state.get_if<S::Cancelled>()->reason, "late");
    EXPECT_EQ(stopped.state.get_if<S::Cancelled>()->interrupted_at_task, tid("c"));
    EXPECT_FALSE(ok(run(store().get_signal(id, SignalKind::Cancel))));
  }

  // Both pending at once: the first check wins, the other stays pending.
  stored_in_state("i2", "InProgress");
  ok(run(store().store_signal("i2", SignalKind::Pause, request("p"))));
  ok(run(store().store_signal("i2", SignalKind::Cancel, request("c"))));
  EXPECT_TRUE(ok(run(store().check_and_cancel("i2", std::nullopt))));
  EXPECT_FALSE(ok(run(store().check_and_pause("i2"))));
  EXPECT_TRUE(ok(run(store().get_signal("i2", SignalKind::Pause))));
}

// What the run guard relies on at each step boundary: one call applies a
// pending cancel before a pending pause, and a save says whether a check
// after it could find anything to apply.
TEST_P(StoreContract, TheGuardsCallAppliesACancelFirstAndASaveTellsWhetherAnyRequestWaits) {
  using K = SignalKind;
  stored_in_state("i1", "InProgress");
  const auto at_c = at_task("i1", "c");
  EXPECT_EQ(ok(run(store().check_and_apply_requests("i1", tid("c")))), std::nullopt);
  auto noting_save = [&] {
    const auto saved = ok(run(store().save_snapshot_unless_finished_noting_requests(at_c)));
    return std::pair{saved.written, saved.requests_may_wait};
  };
  // The in-memory store does not tell, and says a check is due.
  EXPECT_EQ(noting_save(), std::pair(true, !is_postgres()));

  ok(run(store().store_signal("i1", K::Pause, request("p"))));
  ok(run(store().store_signal("i1", K::Cancel, request("c"))));
  EXPECT_EQ(noting_save(), std::pair(true, true));
  EXPECT_EQ(ok(run(store().check_and_apply_requests("i1", tid("c")))), K::Cancel);
  EXPECT_EQ(load("i1").state.get_if<S::Cancelled>()->interrupted_at_task, tid("c"));
  EXPECT_FALSE(noting_save().first);  // over a finished instance nothing is written
  // The pause stays pending on the cancelled instance and applies to nothing.
  EXPECT_EQ(ok(run(store().check_and_apply_requests("i1", std::nullopt))), std::nullopt);
  EXPECT_TRUE(ok(run(store().get_signal("i1", K::Pause))));

  stored_in_state("i2", "InProgress");
  ok(run(store().store_signal("i2", K::Pause, request("p"))));
  EXPECT_EQ(ok(run(store().check_and_apply_requests("i2", std::nullopt))), K::Pause);
  EXPECT_EQ(load("i2").state.name(), "Paused");
}

// A request for what already holds is accepted and kept nowhere, so it acts
// on nothing later: a second pause does not pause the instance again after
// its unpause. A pause still pending when an unpause is refused is a
// request of its own and still applies.
TEST_P(StoreContract, ARequestForWhatAlreadyHoldsActsOnNothingLater) {
  stored_in_state("paused", "Paused");
  ok(run(store().store_signal("paused", SignalKind::Pause, request("again"))));
  EXPECT_FALSE(ok(run(store().get_signal("paused", SignalKind::Pause))));
  EXPECT_EQ(ok(run(store().unpause("paused"))).state.name(), "InProgress");
  EXPECT_EQ(ok(run(store().check_and_apply_requests("paused", tid("c")))), std::nullopt);
  EXPECT_EQ(load("paused").state.name(), "InProgress");

  stored_in_state("cancelled", "Cancelled");
  ok(run(store().store_signal("cancelled", SignalKind::Cancel, request("again"))));
  EXPECT_FALSE(ok(run(store().get_signal("cancelled", SignalKind::Cancel))));

  stored_in_state("running", "InProgress");
  ok(run(store().store_signal("running", SignalKind::Pause, request("hold"))));
  EXPECT_EQ(error_text(run(store().unpause("running"))),
            "Cannot pause workflow in state: Workflow is not paused (current state: \"InProgress\")");
  EXPECT_EQ(ok(run(store().check_and_apply_requests("running", tid("c")))), SignalKind::Pause);
  EXPECT_EQ(load("running").state.get_if<S::Paused>()->reason, "hold");
}

TEST_P(StoreContract, UnpauseRefusesAnInstanceThatIsNotPaused) {
  for (const char* state : {"InProgress", "Completed", "Failed", "Cancelled"}) {
    SCOPED_TRACE(state);
    const std::string id = std::string("i-") + state;
    stored_in_state(id, state);
    EXPECT_EQ(error_text(run(store().unpause(id))),
              std::string("Cannot pause workflow in state: Workflow is not paused (current state: \"") + state + "\")");
    EXPECT_EQ(load(id).state.name(), state);
  }
}

TEST_P(StoreContract, EventsAreBufferedFirstInFirstOutPerInstanceAndName) {
  save(at_task("i1", "a"));  // not waiting for anything: events wait for it
  ok(run(store().send_event("i1", "approved", b("first"))));
  ok(run(store().send_event("i1", "approved", b("second"))));
  ok(run(store().send_event("i1", "rejected", b("other name"))));
  ok(run(store().send_event("no-such-instance", "approved", b("kept anyway"))));

  EXPECT_EQ(text(ok(run(store().consume_event("i1", "approved")))), "first");
  EXPECT_EQ(text(ok(run(store().consume_event("i1", "approved")))), "second");
  EXPECT_FALSE(ok(run(store().consume_event("i1", "approved"))));
  EXPECT_EQ(text(ok(run(store().consume_event("i1", "rejected")))), "other name");
  EXPECT_EQ(text(ok(run(store().consume_event("no-such-instance", "approved")))), "kept anyway");
  EXPECT_EQ(as_stored(load("i1")), as_stored(at_task("i1", "a")));
}

TEST_P(StoreContract, ALiveLeaseBlocksEveryoneAndAnExpiredOneIsTakenOver) {
  save(at_task("i1", "c"));
  auto claim = ok(run(store().claim_task("i1", tid("c"), "w1", Duration::from_secs(60))));
  ASSERT_TRUE(claim);
  EXPECT_EQ(*claim->instance_id, "i1");
  EXPECT_EQ(claim->task_id, tid("c"));
  EXPECT_EQ(claim->worker_id, "w1");
  ASSERT_TRUE(claim->expires_at);
  EXPECT_GE(*claim->expires_at, claim->claimed_at + 59);
  EXPECT_LE(*claim->expires_at, claim->claimed_at + 61);
  EXPECT_FALSE(ok(run(store().claim_task("i1", tid("c"), "w1", Duration::from_secs(60)))));
  EXPECT_FALSE(ok(run(store().claim_task("i1", tid("c"), "w2", Duration::from_secs(60)))));

  const std::string not_owner = "Backend error: Claim owned by different worker: w1";
  EXPECT_EQ(error_text(run(store().extend_task_claim("i1", tid("c"), "w2", Duration::from_secs(5)))), not_owner);
  EXPECT_EQ(error_text(run(store().release_task_claim("i1", tid("c"), "w2"))), not_owner);
  ok(run(store().extend_task_claim("i1", tid("c"), "w1", Duration::from_secs(5))));
  ok(run(store().release_task_claim("i1", tid("c"), "w1")));
  const std::string gone = "Snapshot not found: i1:" + tid("c").to_hex();
  EXPECT_EQ(error_text(run(store().release_task_claim("i1", tid("c"), "w1"))), gone);
  EXPECT_EQ(error_text(run(store().extend_task_claim("i1", tid("c"), "w1", Duration::from_secs(5)))), gone);

  // A lease of no length is over as soon as it is taken.
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("c"), "w1", Duration()))));
  auto taken = ok(run(store().claim_task("i1", tid("c"), "w2", Duration::from_secs(60))));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->worker_id, "w2");
  ok(run(store().release_task_claim("i1", tid("c"), "w2")));

  // One without expiry never lapses, and extending it leaves it so.
  auto forever = ok(run(store().claim_task("i1", tid("c"), "w1", std::nullopt)));
  ASSERT_TRUE(forever);
  EXPECT_FALSE(forever->expires_at);
  ok(run(store().extend_task_claim("i1", tid("c"), "w1", Duration::from_secs(5))));
  EXPECT_FALSE(ok(run(store().claim_task("i1", tid("c"), "w2", Duration::from_secs(60)))));
}

TEST_P(StoreContract, PollingOffersReadyInstancesWithTheirInput) {
  save(at_task("fresh", "a"));               // input: the initial input
  stored_in_state("running", "InProgress");  // input: the last output
  stored_in_state("paused", "Paused");
  stored_in_state("done", "Completed");

  auto tasks = ok(run(store().find_available_tasks("w1", 10, Duration::from_secs(300), {})));
  ASSERT_EQ(tasks.size(), 2u);
  for (const auto& t : tasks) {
    SCOPED_TRACE(*t.instance_id);
    EXPECT_EQ(t.definition_hash, kDef);
    EXPECT_EQ(t.snapshot->instance_id, *t.instance_id);
    if (*t.instance_id == "fresh") {
      EXPECT_EQ(t.task_id, tid("a"));
      EXPECT_EQ(text(t.input), "in");
    } else {
      EXPECT_EQ(*t.instance_id, "running");
      EXPECT_EQ(t.task_id, tid("c"));
      EXPECT_EQ(text(t.input), "out-b");
      // The snapshot carries its outputs.
      EXPECT_EQ(text(t.snapshot->get_task_result_bytes(tid("a"))), "out-a");
    }
  }
}

TEST_P(StoreContract, PollingLeavesOutWhatIsNotReadyForThisWorker) {
  save(at_task("requested", "a"));
  ok(run(store().store_signal("requested", SignalKind::Pause, request("p"))));
  save(at_task("claimed", "a"));
  ASSERT_TRUE(ok(run(store().claim_task("claimed", tid("a"), "w9", Duration::from_secs(600)))));
  save(at_task("result-stored", "a"));
  ok(run(store().save_task_result("result-stored", tid("a"), b("x"))));
  auto retrying = at_task("retrying", "a");
  retrying.record_retry(tid("a"), RetryPolicy{3, Duration::from_secs(3600), 1.0f, std::nullopt}, "boom", "w1");
  save(retrying);
  auto no_input = WorkflowSnapshot::with_initial_input("no-input", kDef, std::nullopt, kT0);
  no_input.update_position(ExecutionPosition::AtTask{tid("a")}, kT0);
  save(no_input);
  auto tagged = at_task("tagged-a-c", "a");
  tagged.task_tags = {"a", "c"};
  save(tagged);
  auto tagged_a = at_task("tagged-a", "a");
  tagged_a.task_tags = {"a"};
  save(tagged_a);
  save(at_task("untagged", "a"));

  auto sorted = [](std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sorted(offered("w1")), (std::vector<std::string>{"tagged-a", "tagged-a-c", "untagged"}));
  EXPECT_EQ(sorted(offered("w1", {"a", "b"})), (std::vector<std::string>{"tagged-a", "untagged"}));
  EXPECT_EQ(offered("w1", {"x"}), std::vector<std::string>{"untagged"});
}

TEST_P(StoreContract, PollingMovesADueDelayOnToItsNextTaskOrToTheEnd) {
  auto to_next = at_task("to-next", "a");
  to_next.mark_task_completed(tid("a"), b("out-a"), kT0);
  save(to_next);
  to_next.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")}, kT0);
  save(to_next);
  auto to_end = at_task("to-end", "a");
  to_end.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), std::nullopt}, kT0);
  save(to_end);
  auto not_due = at_task("not-due", "a");
  not_due.update_position(
      ExecutionPosition::AtDelay{tid("d"), kT0, UtcInstant::now().saturating_add(Duration::from_secs(3600)), tid("b")},
      kT0);
  save(not_due);

  auto tasks = ok(run(store().find_available_tasks("w1", 10, Duration::from_secs(300), {})));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(*tasks[0].instance_id, "to-next");
  EXPECT_EQ(tasks[0].task_id, tid("b"));
  EXPECT_EQ(text(tasks[0].input), "out-a");
  EXPECT_EQ(load("to-next").state.get_if<S::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  auto ended = load("to-end");
  ASSERT_TRUE(ended.state.is<S::Completed>());
  EXPECT_EQ(text(ended.state.get_if<S::Completed>()->final_output), "");
  EXPECT_TRUE(load("not-due").state.get_if<S::InProgress>()->position.is<ExecutionPosition::AtDelay>());
}

// A worker whose poll found nothing sleeps until the earliest moment still
// ahead at which an instance it may serve stops waiting: a delay's wake
// time, a signal wait's timeout, a retry's time. Other definitions, tags
// the worker lacks, waits without a time and times already past count not.
TEST_P(StoreContract, TheNextDueTimeIsTheEarliestWaitAheadAmongTheInstancesAWorkerServes) {
  using P = ExecutionPosition;
  // Whole seconds, as both stores keep them alike.
  const UtcInstant now = UtcInstant::from_unix(UtcInstant::now().unix_secs());
  const auto in = [&](int minutes) { return now.saturating_add(Duration::from_secs(60 * minutes)); };
  const DefinitionHash other = DefinitionHash(tid("other definition"));
  const auto parked = [&](std::string id, P position, DefinitionHash definition = kDef,
                          std::vector<std::string> tags = {}) {
    auto s = at_task(std::move(id), "a", now);
    s.definition_hash = definition;
    s.task_tags = std::move(tags);
    s.update_position(position, now);
    save(s);
  };
  auto retried = at_task("retry", "a", now);
  retried.record_retry(tid("a"), RetryPolicy{3, Duration::from_secs(30 * 60), 1.0f, std::nullopt}, "boom", "w1", now);
  save(retried);
  parked("delay", P::AtDelay{tid("d"), now, in(20), tid("b")});
  parked("timeout", P::AtSignal{tid("s"), "go", in(10), tid("b")});
  parked("no-timeout", P::AtSignal{tid("s"), "go", std::nullopt, tid("b")});
  parked("past", P::AtDelay{tid("d"), now, UtcInstant::from_unix(now.unix_secs() - 60), tid("b")});
  parked("other-definition", P::AtDelay{tid("d"), now, in(1), tid("b")}, other);
  parked("tagged", P::AtDelay{tid("d"), now, in(2), tid("b")}, kDef, {"gpu"});

  const auto next_due = [&](std::vector<std::string> tags, std::vector<DefinitionHash> definitions) {
    return ok(run(store().next_due_time(tags, definitions)));
  };
  EXPECT_EQ(next_due({}, {kDef}), in(2)) << "an untagged worker serves the tagged instance";
  EXPECT_EQ(next_due({"cpu"}, {kDef}), in(10));
  EXPECT_EQ(next_due({"gpu"}, {kDef, other}), in(1));
  EXPECT_EQ(next_due({}, {}), std::nullopt);
  const std::pair<const char*, std::optional<UtcInstant>> removed_in_turn[] = {
      {"timeout", in(20)}, {"delay", in(30)}, {"retry", std::nullopt}};
  for (const auto& [id, then] : removed_in_turn) {
    ok(run(store().delete_snapshot(id)));
    EXPECT_EQ(next_due({"cpu"}, {kDef}), then) << "without " << id;
  }

  // The end of a lease on an instance a worker serves comes due too: its
  // holder may have died, and the task, or a request waiting for the holder,
  // is a worker's again then.
  save(at_task("leased", "a", now));
  const Duration lease = Duration::from_secs(5 * 60);
  const UtcInstant before = UtcInstant::now();
  ASSERT_TRUE(ok(run(store().claim_task("leased", tid("a"), "w9", lease))));
  const UtcInstant after = UtcInstant::now();
  const std::optional<UtcInstant> lapse = next_due({"cpu"}, {kDef});
  ASSERT_TRUE(lapse);
  EXPECT_LE(before.saturating_add(lease).unix_secs(), lapse->unix_secs());
  EXPECT_LE(*lapse, after.saturating_add(lease));
  EXPECT_EQ(next_due({"cpu"}, {DefinitionHash(tid("a third definition"))}), std::nullopt)
      << "nor for a worker of other definitions";
  ok(run(store().release_task_claim("leased", tid("a"), "w9")));
  EXPECT_EQ(next_due({"cpu"}, {kDef}), std::nullopt);
}

// What a worker may rely on when it settles: its save goes through only
// while it holds the claim and nobody moved the instance since it last read
// it, and a finished instance is never re-opened.
TEST_P(StoreContract, AWorkersSaveIsFencedByItsClaimAndTheStoredState) {
  struct Case {
    const char* name;
    const char* holder;                              // the claim's worker, none without a claim
    std::function<void(WorkflowSnapshot&)> meanwhile;  // another writer, before the save
    bool written;
  };
  const Case cases[] = {
      {"claim held, nothing moved", "w1", nullptr, true},
      {"no claim", nullptr, nullptr, false},
      {"claim of another worker", "w2", nullptr, false},
      {"moved on meanwhile", "w1",
       [](WorkflowSnapshot& s) { s.update_position(ExecutionPosition::AtTask{tid("z")}); }, false},
      {"a result recorded meanwhile", "w1", [](WorkflowSnapshot& s) { s.mark_task_completed(tid("x"), b("x")); }, false},
      {"finished meanwhile", "w1", [](WorkflowSnapshot& s) { s.mark_completed(b("final")); }, false},
  };
  // Each case twice: the plain fenced save over a fence built from the
  // state seen, and the settle over the state and version the claim read,
  // which also ends the claim, but only when it wrote.
  int n = 0;
  for (const bool settle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (settle ? ", settle" : ", save"));
      const std::string id = "fenced" + std::to_string(n++);
      WorkflowSnapshot seen = at_task(id, "a");
      save(seen);
      persistence::ClaimFence fence = persistence::ClaimFence::over("w1", tid("a"), incarnation_of(id), seen);
      if (settle) {
        auto held = ok(run(store().claim_and_load(id, tid("a"), "w1", Duration::from_secs(60))));
        ASSERT_TRUE(held);
        EXPECT_EQ(held->snapshot.state, seen.state);
        fence = persistence::ClaimFence::over("w1", tid("a"), held->incarnation, held->snapshot);
        fence.stored_version = held->version;
        if (!c.holder || std::string(c.holder) != "w1") ok(run(store().release_task_claim(id, tid("a"), "w1")));
      }
      if (c.holder && (!settle || std::string(c.holder) != "w1")) {
        ASSERT_TRUE(ok(run(store().claim_task(id, tid("a"), c.holder, Duration::from_secs(60)))));
      }
      if (c.meanwhile) {
        WorkflowSnapshot other = seen;
        c.meanwhile(other);
        save(other);
      }
      const WorkflowSnapshot before = load(id);

      WorkflowSnapshot settled = seen;
      settled.mark_task_completed(tid("a"), b("mine"));
      settled.update_position(ExecutionPosition::AtTask{tid("b")});
      if (settle) {
        const auto saved = ok(
            run(store().settle_claimed_snapshot(settled, fence, {}, persistence::ClaimAfterSave::Release)));
        EXPECT_EQ(saved.written, c.written);
        const bool still_held = run(store().release_task_claim(id, tid("a"), "w1")).ok();
        EXPECT_EQ(still_held, !c.written && c.holder && std::string(c.holder) == "w1");
      } else {
        EXPECT_EQ(ok(run(store().save_claimed_snapshot(settled, fence, {}))), c.written);
      }
      const WorkflowSnapshot after = load(id);
      if (c.written) {
        EXPECT_EQ(after.state.get_if<S::InProgress>()->position,
                  ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
        EXPECT_EQ(output_of(id, "a"), "mine");
      } else {
        EXPECT_EQ(after.state, before.state);
      }
    }
  }

  // Results the save records stay readable when it finishes the instance.
  WorkflowSnapshot last = at_task("finishing", "a");
  save(last);
  ASSERT_TRUE(ok(run(store().claim_task("finishing", tid("a"), "w1", Duration::from_secs(60)))));
  const persistence::ClaimFence fence = persistence::ClaimFence::over("w1", tid("a"), incarnation_of("finishing"), last);
  last.mark_completed(b("done"));
  EXPECT_TRUE(ok(run(store().save_claimed_snapshot(last, fence, {TaskResult{tid("a"), b("out-last")}}))));
  EXPECT_TRUE(load("finishing").state.is<S::Completed>());
}

// A durable run or a worker that read an instance writes nothing on one
// that replaced it under the same id, even where the replacement stands in
// the very same state (same input, same second) at the same version, with a
// claim of the same worker id on the same task and a request and an event
// of its own: every write finds its fence failed, and the replacement keeps
// its state, its request, its event and its claim. A writer that reads the
// replacement writes on it as usual.
TEST_P(StoreContract, AWriterOfAReplacedInstanceWritesNothingOnItsReplacement) {
  using P = ExecutionPosition;
  struct Old {
    persistence::RunFence run;     // a durable run's, over the old instance as read
    persistence::ClaimFence claim;  // a worker's, over the old instance as claimed
    WorkflowSnapshot seen;
  };
  const auto moved_on = [](WorkflowSnapshot s) {
    s.mark_task_completed(tid("a"), b("old"));
    s.update_position(P::AtTask{tid("b")});
    return s;
  };
  WorkflowSnapshot recorded;
  const auto recorder = [&](Old& o) {
    return [&](const SharedBytes& payload) -> const WorkflowSnapshot& {
      recorded = o.seen;
      recorded.mark_task_completed(tid("s"), payload);
      recorded.update_position(P::AtTask{tid("b")});
      return recorded;
    };
  };
  using Write = std::function<bool(Old&)>;
  const std::pair<const char*, Write> writes[] = {
      {"a run's save", [&](Old& o) { return ok(run(store().save_snapshot_unless_finished(moved_on(o.seen), &o.run))); }},
      {"a run's results",
       [&](Old& o) {
         return ok(run(store().save_task_results(o.seen.instance_id, {TaskResult{tid("a"), b("old")}}, &o.run)));
       }},
      {"a run's park at a wait",
       [&](Old& o) {
         WorkflowSnapshot parked = o.seen;
         parked.update_position(P::AtSignal{tid("s"), "go", std::nullopt, tid("b")});
         return ok(run(store().park_at_wait(parked, "go", recorder(o), 0, &o.run))).written;
       }},
      {"a run's take of an event",
       [&](Old& o) {
         return ok(run(store().consume_event_and_save(o.seen.instance_id, "go", recorder(o), 0, &o.run))).has_value();
       }},
      {"a run's look for requests",
       [&](Old& o) {
         return ok(run(store().check_and_apply_requests(o.seen.instance_id, tid("a"), &o.run))).has_value();
       }},
      {"a worker's settle",
       [&](Old& o) {
         return ok(run(store().settle_claimed_snapshot(moved_on(o.seen), o.claim, {},
                                                       persistence::ClaimAfterSave::Release)))
             .written;
       }},
      {"a worker's finishing settle",
       [&](Old& o) {
         WorkflowSnapshot last = o.seen;
         last.mark_task_completed(tid("a"), b("old"));
         WorkflowSnapshot finished = last;
         finished.mark_completed(b("old"));
         return ok(run(store().settle_finishing_snapshot(last, finished, o.claim, {}))).written;
       }},
      {"a worker's look for requests",
       [&](Old& o) {
         const persistence::ClaimHolder holder{"w1", tid("a"), o.claim.incarnation};
         return ok(run(store().apply_requests_unless_claimed(o.seen.instance_id, tid("a"), holder))).has_value();
       }},
      {"a worker's release",
       [&](Old& o) { return run(store().release_task_claim(o.seen.instance_id, tid("a"), "w1", o.claim.incarnation)).ok(); }},
      {"a worker's extension",
       [&](Old& o) {
         return run(store().extend_task_claim(o.seen.instance_id, tid("a"), "w1", Duration::from_secs(60),
                                              o.claim.incarnation))
             .ok();
       }},
  };
  int n = 0;
  for (const bool version_known : {true, false}) {
    for (const auto& [name, write] : writes) {
      SCOPED_TRACE(std::string(name) + (version_known ? "" : ", its version unknown"));
      const std::string id = "replaced" + std::to_string(n++);
      Old o;
      o.seen = at_task(id, "a");
      save(o.seen);
      ok(run(store().load_snapshot_fenced(id, o.run)));
      auto held = ok(run(store().claim_and_load(id, tid("a"), "w1", Duration::from_secs(60))));
      ASSERT_TRUE(held);
      o.claim = persistence::ClaimFence::over("w1", tid("a"), held->incarnation, held->snapshot,
                                              version_known ? held->version : std::nullopt);
      o.claim.mark = persistence::SettleMark::fresh();

      // Replaced by the same instance again, which another process under
      // the same worker id claims.
      ok(run(store().delete_snapshot(id)));
      save(o.seen);
      ASSERT_TRUE(ok(run(store().claim_task(id, tid("a"), "w1", Duration::from_secs(60)))));
      ok(run(store().store_signal(id, SignalKind::Pause, request("the new one's"))));
      ok(run(store().send_event(id, "go", b("the new one's"))));
      const WorkflowSnapshot before = load(id);

      EXPECT_FALSE(write(o));
      EXPECT_EQ(as_stored(load(id)), as_stored(before));
      EXPECT_EQ(output_of(id, "a"), "<none>");
      EXPECT_TRUE(ok(run(store().get_signal(id, SignalKind::Pause))).has_value());
      EXPECT_FALSE(ok(run(store().claim_task(id, tid("a"), "w2", Duration::from_secs(60))))) << "claim let go of";
      EXPECT_EQ(text(ok(run(store().consume_event(id, "go")))), "the new one's");
    }
  }

  // Read anew, the replacement is the reader's to write.
  const std::string id = "replaced0";
  persistence::RunFence fresh;
  const WorkflowSnapshot current = ok(run(store().load_snapshot_fenced(id, fresh)));
  EXPECT_TRUE(ok(run(store().save_snapshot_unless_finished(moved_on(current), &fresh))));
  EXPECT_EQ(output_of(id, "a"), "old");
}

// The settle that finishes an instance keeps every result of the run
// readable, its own last one included, and ends the claim; once the fence
// fails it writes nothing at all.
TEST_P(StoreContract, AFinishingSettleKeepsTheRunsResultsAndEndsTheClaim) {
  struct Case {
    const char* name;
    const char* holder;  // who holds the claim at the settle
    bool moved;          // another writer moved the instance meanwhile
    bool written;
  };
  const Case cases[] = {
      {"claim held", "w1", false, true},
      {"claim of another worker", "w2", false, false},
      {"moved on meanwhile", "w1", true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "finishing" + std::to_string(n++);
    WorkflowSnapshot seen = at_task(id, "a");
    seen.mark_task_completed(tid("a"), b("a-out"));
    seen.update_position(ExecutionPosition::AtTask{tid("b")});
    save(seen);
    auto held = ok(run(store().claim_and_load(id, tid("b"), "w1", Duration::from_secs(60))));
    ASSERT_TRUE(held);
    persistence::ClaimFence fence = persistence::ClaimFence::over("w1", tid("b"), held->incarnation, held->snapshot, held->version);
    if (std::string(c.holder) != "w1") {
      ok(run(store().release_task_claim(id, tid("b"), "w1")));
      ASSERT_TRUE(ok(run(store().claim_task(id, tid("b"), c.holder, Duration::from_secs(60)))));
    }
    if (c.moved) {
      WorkflowSnapshot other = seen;
      other.update_position(ExecutionPosition::AtTask{tid("z")});
      save(other);
    }
    const WorkflowSnapshot before = load(id);

    WorkflowSnapshot last = held->snapshot;
    last.mark_task_completed(tid("b"), b("b-out"));
    WorkflowSnapshot finished = last;
    finished.mark_completed(b("b-out"));
    const auto saved = ok(run(store().settle_finishing_snapshot(last, finished, fence, {})));
    EXPECT_EQ(saved.written, c.written);
    if (c.written) {
      EXPECT_TRUE(load(id).state.is<S::Completed>());
      EXPECT_EQ(output_of(id, "a"), "a-out");
      EXPECT_EQ(output_of(id, "b"), "b-out");
      EXPECT_FALSE(run(store().release_task_claim(id, tid("b"), "w1")).ok()) << "the claim ends with the settle";
    } else {
      EXPECT_EQ(load(id).state, before.state);
      EXPECT_EQ(output_of(id, "b"), "<none>");
      EXPECT_TRUE(run(store().release_task_claim(id, tid("b"), c.holder)).ok()) << "a failed fence releases nothing";
    }
  }
}

TEST_P(StoreContract, ABufferedEventEndsTheWaitItIsTakenForInOneStep) {
  const ExecutionPosition::AtSignal wait{tid("wait"), "approve", std::nullopt, tid("b")};
  WorkflowSnapshot parked = at_task("parked", "a");
  parked.mark_task_completed(tid("a"), b("out-a"));
  parked.update_position(wait);
  save(parked);
  EXPECT_FALSE(ok(run(store().take_buffered_event("parked", wait)))) << "nothing buffered";

  // Buffered before the instance parked, as while its last task ran.
  ok(run(store().send_event("early", "approve", b("first"))));
  ok(run(store().send_event("early", "approve", b("second"))));
  WorkflowSnapshot early = at_task("early", "a");
  early.mark_task_completed(tid("a"), b("out-a"));
  save(early);
  early.update_position(wait);
  save(early);
  EXPECT_TRUE(ok(run(store().take_buffered_event("early", wait))));
  const WorkflowSnapshot moved = load("early");
  EXPECT_EQ(moved.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(output_of("early", "wait"), "first");
  // The wait is over: a second take finds it gone and leaves the next event.
  EXPECT_FALSE(ok(run(store().take_buffered_event("early", wait))));
  EXPECT_EQ(text(*ok(run(store().consume_event("early", "approve")))), "second");

  // A wait that ends the workflow completes it with the payload.
  const ExecutionPosition::AtSignal last{tid("wait"), "approve", std::nullopt, std::nullopt};
  ok(run(store().send_event("ending", "approve", b("granted"))));
  WorkflowSnapshot ending = at_task("ending", "a");
  save(ending);
  ending.update_position(last);
  save(ending);
  EXPECT_TRUE(ok(run(store().take_buffered_event("ending", last))));
  const WorkflowSnapshot done = load("ending");
  ASSERT_TRUE(done.state.is<S::Completed>());
  EXPECT_EQ(text(done.state.get_if<S::Completed>()->final_output), "granted");
}

// A worker's save that parks the instance at a signal wait takes the
// oldest event sent for it while the task ran, in the same step: nothing is
// left for a later step that a worker stopping there would never make. The
// payloads are taken in the order they were sent. A request that waits is
// applied first, at the wait.
TEST_P(StoreContract, AWorkersSaveThatParksAtAWaitTakesTheOldestEventSentForIt) {
  struct Case {
    const char* name;
    std::optional<UtcInstant> timeout;
    bool wait_ends_the_run;
    bool settle;         // the settle that releases the claim, else the plain fenced save
    bool request_waits;  // a pause was asked for meanwhile
  };
  const Case cases[] = {
      {"settle, no timeout", std::nullopt, false, true, false},
      {"settle, with a timeout", at(3600), false, true, false},
      {"plain save", std::nullopt, false, false, false},
      {"the wait ends the run", at(3600), true, true, false},
      {"a pause waits", std::nullopt, false, true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "parks" + std::to_string(n++);
    ok(run(store().send_event(id, "go", b("first"))));
    ok(run(store().send_event(id, "go", b("second"))));
    save(at_task(id, "a"));
    auto held = ok(run(store().claim_and_load(id, tid("a"), "w1", Duration::from_secs(60))));
    ASSERT_TRUE(held);
    persistence::ClaimFence fence = persistence::ClaimFence::over("w1", tid("a"), held->incarnation, held->snapshot, held->version);
    if (c.request_waits) ok(run(store().store_signal(id, SignalKind::Pause, request("hold"))));
    WorkflowSnapshot parked = held->snapshot;
    parked.mark_task_completed(tid("a"), b("A"));
    const std::optional<TaskId> next = c.wait_ends_the_run ? std::nullopt : std::optional(tid("b"));
    parked.update_position(ExecutionPosition::AtSignal{tid("s"), "go", c.timeout, next});
    if (c.settle) {
      const auto saved = ok(run(store().settle_claimed_snapshot(parked, fence, {}, persistence::ClaimAfterSave::Release)));
      EXPECT_TRUE(saved.written);
    } else {
      EXPECT_TRUE(ok(run(store().save_claimed_snapshot(parked, fence, {}))));
    }
    const WorkflowSnapshot after = load(id);
    EXPECT_EQ(output_of(id, "a"), "A");
    if (c.request_waits) {
      EXPECT_EQ(after.state.get_if<S::InProgress>()->position, parked.state.get_if<S::InProgress>()->position);
      EXPECT_EQ(text(ok(run(store().consume_event(id, "go")))), "first") << "nothing taken";
      continue;
    }
    if (c.wait_ends_the_run) {
      ASSERT_TRUE(after.state.is<S::Completed>()) << after.state.name();
      EXPECT_EQ(text(after.state.get_if<S::Completed>()->final_output), "first");
    } else {
      EXPECT_EQ(after.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
      EXPECT_EQ(output_of(id, "s"), "first");
    }
    EXPECT_EQ(text(ok(run(store().consume_event(id, "go")))), "second") << "the later one waits its turn";
  }
}

// The durable engine parks an instance at a signal wait in one step with a
// look at the buffer: an event sent before the instance got there ends the
// wait instead (oldest first), recorded as the recorder says; without one the
// park is saved; over a finished instance nothing is written.
TEST_P(StoreContract, ParkingAtAWaitTakesAnEventBufferedBeforeElseParks) {
  const auto park = [&](WorkflowSnapshot& walked) {
    WorkflowSnapshot parked = walked;
    parked.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, tid("b")});
    return ok(run(store().park_at_wait(parked, "go", [&](const SharedBytes& payload) -> const WorkflowSnapshot& {
      walked.mark_task_completed(tid("s"), payload);
      walked.update_position(ExecutionPosition::AtTask{tid("b")});
      return walked;
    })));
  };
  WorkflowSnapshot early = at_task("early", "a");
  save(early);
  ok(run(store().send_event("early", "go", b("first"))));
  ok(run(store().send_event("early", "go", b("second"))));
  early.mark_task_completed(tid("a"), b("A"));
  const auto taken = park(early);
  EXPECT_TRUE(taken.written);
  EXPECT_EQ(text(taken.taken), "first");
  EXPECT_EQ(load("early").state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(output_of("early", "s"), "first");
  EXPECT_EQ(text(ok(run(store().consume_event("early", "go")))), "second");

  WorkflowSnapshot quiet = at_task("quiet", "a");
  save(quiet);
  const auto parked = park(quiet);
  EXPECT_TRUE(parked.written);
  EXPECT_FALSE(parked.taken);
  EXPECT_TRUE(load("quiet").state.get_if<S::InProgress>()->position.is<ExecutionPosition::AtSignal>());

  WorkflowSnapshot done = stored_in_state("done", "Completed");
  WorkflowSnapshot walked = at_task("done", "c");
  EXPECT_FALSE(park(walked).written);
  EXPECT_TRUE(load("done").state.is<S::Completed>());
}

// The settle that would finish an instance leaves it to a pause or cancel
// asked for while its last task ran: in progress at that task with its
// result, the claim ended, and the request applied next, as after any other
// task. Nothing stays asked of an instance that went on past the request.
TEST_P(StoreContract, AFinishingSettleLeavesTheInstanceToARequestThatWaits) {
  int n = 0;
  for (const SignalKind kind : {SignalKind::Cancel, SignalKind::Pause}) {
    for (const bool version_known : {true, false}) {
      const std::string id = "held" + std::to_string(n++);
      SCOPED_TRACE(id);
      save(at_task(id, "a"));
      auto held = ok(run(store().claim_and_load(id, tid("a"), "w1", Duration::from_secs(60))));
      ASSERT_TRUE(held);
      persistence::ClaimFence fence = persistence::ClaimFence::over(
          "w1", tid("a"), held->incarnation, held->snapshot, version_known ? held->version : std::nullopt);
      ok(run(store().store_signal(id, kind, request("asked"))));
      WorkflowSnapshot last = held->snapshot;
      last.mark_task_completed(tid("a"), b("A"));
      WorkflowSnapshot finished = last;
      finished.mark_completed(b("A"));
      const auto saved = ok(run(store().settle_finishing_snapshot(last, finished, fence, {})));
      EXPECT_TRUE(saved.written);
      EXPECT_TRUE(saved.held_for_request);
      const WorkflowSnapshot after = load(id);
      ASSERT_TRUE(after.state.is<S::InProgress>()) << after.state.name();
      EXPECT_EQ(output_of(id, "a"), "A");
      EXPECT_FALSE(run(store().release_task_claim(id, tid("a"), "w1")).ok()) << "the claim ends with the settle";
      EXPECT_EQ(ok(run(store().apply_requests_unless_claimed(id, std::nullopt, persistence::ClaimHolder{"w1", tid("a"), incarnation_of(id)}))),
                std::optional(kind));
      EXPECT_FALSE(ok(run(store().get_signal(id, kind))).has_value());
    }
  }
}

// A worker's poll applies every pending request of an instance nobody holds
// that it finds, however much ready work comes before it in the poll's
// order: the request is applied before the worker's next task.
TEST_P(StoreContract, APollAppliesTheRequestsItFindsBehindAnyBacklog) {
  for (int i = 0; i < 5; ++i) save(at_task("ready" + std::to_string(i), "a"));
  auto parked = at_task("parked", "a");
  parked.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, tid("b")});
  save(parked);
  ok(run(store().store_signal("parked", SignalKind::Cancel, request("stop"))));
  const auto tasks = ok(run(store().find_and_claim_runnable_tasks("w1", 1, Duration::from_secs(300), {}, {kDef},
                                                                  Duration::from_secs(60))));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_NE(*tasks[0].instance_id, "parked");
  EXPECT_TRUE(load("parked").state.is<S::Cancelled>());
}

TEST_P(StoreContract, AWorkersPollServesOnlyItsDefinitionsAndUnblocksWhatNobodyHolds) {
  const DefinitionHash other(tid("other definition"));
  auto foreign = at_task("foreign", "a");
  foreign.definition_hash = other;
  save(foreign);
  save(at_task("paused-queued", "a"));
  ok(run(store().store_signal("paused-queued", SignalKind::Pause, request("hold"))));
  save(at_task("cancel-held", "a"));
  ASSERT_TRUE(ok(run(store().claim_task("cancel-held", tid("a"), "w9", Duration::from_secs(600)))));
  ok(run(store().store_signal("cancel-held", SignalKind::Cancel, request("stop"))));
  auto recorded = at_task("recorded", "a");
  recorded.mark_task_completed(tid("a"), b("saved"));
  save(recorded);
  auto timed_out = at_task("timed-out", "a");
  timed_out.mark_task_completed(tid("a"), b("out-a"));
  save(timed_out);
  timed_out.update_position(ExecutionPosition::AtSignal{tid("wait"), "approve", at(1), tid("b")});
  save(timed_out);

  std::vector<std::string> ids;
  for (const auto& t : ok(run(store().find_runnable_tasks("w1", 10, Duration::from_secs(300), {}, {kDef})))) {
    ids.push_back(*t.instance_id);
  }
  std::sort(ids.begin(), ids.end());
  // The instance whose task has its result is offered to be finished; the
  // timed-out wait moved on with an empty payload.
  EXPECT_EQ(ids, (std::vector<std::string>{"recorded", "timed-out"}));
  EXPECT_EQ(load("timed-out").state.get_if<S::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(output_of("timed-out", "wait"), "");
  EXPECT_TRUE(load("paused-queued").state.is<S::Paused>()) << "applied: nobody held it";
  EXPECT_TRUE(load("cancel-held").state.is<S::InProgress>()) << "left to the worker that holds it";
  EXPECT_TRUE(ok(run(store().get_signal("cancel-held", SignalKind::Cancel))));
  EXPECT_TRUE(ok(run(store().find_runnable_tasks("w1", 10, Duration::from_secs(300), {}, {}))).empty());
}

TEST_P(StoreContract, PollingOrdersByPriorityAndPutsTasksThatFailedHereLast) {
  auto low = at_task("low", "a");
  low.task_priority = 5;
  save(low);
  auto high = at_task("high", "a");
  high.task_priority = 1;
  save(high);
  auto failed_here = at_task("failed-here", "a");
  failed_here.task_priority = 1;
  failed_here.record_retry(tid("a"), RetryPolicy{3, Duration(), 1.0f, std::nullopt}, "boom", "w1", kT0);
  save(failed_here);

  EXPECT_EQ(offered("w1"), (std::vector<std::string>{"high", "low", "failed-here"}));
  // For another worker the failure does not count against the task.
  const auto for_w2 = offered("w2");
  ASSERT_EQ(for_w2.size(), 3u);
  EXPECT_EQ(for_w2.back(), "low");
  EXPECT_EQ(offered("w1", {}, 1), std::vector<std::string>{"high"});

  // A worker's poll, which takes one task at a time, keeps the same order:
  // a task that failed here waits behind every other ready one even when
  // it ranks first, and ranks first for every other worker.
  auto failed_first = at_task("failed-first", "a");
  failed_first.task_priority = 0;
  failed_first.record_retry(tid("a"), RetryPolicy{3, Duration(), 1.0f, std::nullopt}, "boom", "w1", kT0);
  save(failed_first);
  const auto runnable = [&](std::string_view worker, std::size_t limit) {
    std::vector<std::string> ids;
    for (const auto& t : ok(run(store().find_runnable_tasks(worker, limit, Duration::from_secs(300), {}, {kDef})))) {
      ids.push_back(*t.instance_id);
    }
    return ids;
  };
  EXPECT_EQ(runnable("w1", 1), std::vector<std::string>{"high"});
  EXPECT_EQ(runnable("w1", 10), (std::vector<std::string>{"high", "low", "failed-first", "failed-here"}));
  EXPECT_EQ(runnable("w2", 1), std::vector<std::string>{"failed-first"});
}

// Where the stores differ by design, side by side.
TEST_P(StoreContract, TheStoresDifferOnDeliveryButDeleteAlike) {
  // An event for the very signal an instance waits for: the PostgreSQL
  // store completes the wait at once; the in-memory store buffers it for
  // the next task search or resume.
  auto waiting = at_task("waiting", "a");
  waiting.update_position(ExecutionPosition::AtSignal{tid("s"), "approved", std::nullopt, tid("b")}, kT0);
  save(waiting);
  ok(run(store().send_event("waiting", "approved", b("yes"))));
  const auto after = load("waiting");
  if (is_postgres()) {
    EXPECT_EQ(after.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
    EXPECT_EQ(text(after.get_task_result_bytes(tid("s"))), "yes");
    EXPECT_FALSE(ok(run(store().consume_event("waiting", "approved"))));
  } else {
    EXPECT_EQ(as_stored(after), as_stored(waiting));
    EXPECT_EQ(text(ok(run(store().consume_event("waiting", "approved")))), "yes");
  }

  // Deleting removes the instance's requests and events with it, in both
  // stores.
  save(at_task("gone", "a"));
  ok(run(store().store_signal("gone", SignalKind::Pause, request("p"))));
  ok(run(store().send_event("gone", "approved", b("x"))));
  ok(run(store().delete_snapshot("gone")));
  EXPECT_FALSE(ok(run(store().get_signal("gone", SignalKind::Pause))).has_value());
  EXPECT_FALSE(ok(run(store().consume_event("gone", "approved"))).has_value());
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreContract, ::testing::Values("in_memory", "postgres"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace tamzel::testing
