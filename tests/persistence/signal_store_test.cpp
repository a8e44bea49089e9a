// Lifecycle requests and buffered events in the in-memory store: storing and
// refusing requests, the store's own check operations and the composed
// defaults (which must agree), unpausing, the event queues, and the workers
// sent to poll by a request or an awaited event.
#include <gtest/gtest.h>

#include <functional>

#include "persistence/backend_kind.hpp"
#include "runtime/async/block_on.hpp"
#include "tests/persistence/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using runtime::block_on;
using S = WorkflowSnapshotState;

const char* const kStates[] = {"InProgress", "Paused", "Cancelled", "Completed", "Failed"};

TEST(InMemoryRequests, StoreSignalByStateAndKind) {
  struct Case {
    const char* state;
    SignalKind kind;
    const char* error;  // nullptr: succeeds
    bool stored;
  };
  const Case cases[] = {
      {"InProgress", SignalKind::Cancel, nullptr, true},
      {"InProgress", SignalKind::Pause, nullptr, true},
      // Applied at once: nobody runs a paused instance to apply it later.
      {"Paused", SignalKind::Cancel, nullptr, false},
      {"Paused", SignalKind::Pause, nullptr, false},
      {"Cancelled", SignalKind::Cancel, nullptr, false},
      {"Cancelled", SignalKind::Pause, "Cannot pause workflow in state: Cancelled", false},
      {"Completed", SignalKind::Cancel, "Cannot cancel workflow in state: Completed", false},
      {"Completed", SignalKind::Pause, "Cannot pause workflow in state: Completed", false},
      {"Failed", SignalKind::Cancel, "Cannot cancel workflow in state: Failed", false},
      {"Failed", SignalKind::Pause, "Cannot pause workflow in state: Failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + std::string(persistence::signal_kind_text(c.kind)));
    InMemoryBackend store;
    ok(store.save_snapshot_now(in_state("i1", c.state)));
    auto stored = block_on(store.store_signal("i1", c.kind, request("why")));
    EXPECT_EQ(error_text(stored), c.error ? c.error : "<ok>");
    EXPECT_EQ(ok(store.get_signal_now("i1", c.kind)).has_value(), c.stored);
  }
}

TEST(InMemoryRequests, NewerRequestReplacesOlderOfTheSameKindOnly) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(at_task("i1", "a")));
  ok(store.store_signal_now("i1", SignalKind::Pause, request("first", at(1))));
  ok(store.store_signal_now("i1", SignalKind::Pause, request("second", at(2))));
  ok(store.store_signal_now("i1", SignalKind::Cancel, request("stop", at(3))));

  EXPECT_EQ(ok(block_on(store.get_signal("i1", SignalKind::Pause))), request("second", at(2)));
  EXPECT_EQ(ok(store.get_signal_now("i1", SignalKind::Cancel)), request("stop", at(3)));

  // Clearing one kind leaves the other; clearing what is absent succeeds,
  // and neither reading nor clearing needs a snapshot.
  ok(block_on(store.clear_signal("i1", SignalKind::Pause)));
  EXPECT_FALSE(ok(store.get_signal_now("i1", SignalKind::Pause)));
  EXPECT_TRUE(ok(store.get_signal_now("i1", SignalKind::Cancel)));
  ok(store.clear_signal_now("i1", SignalKind::Pause));
  ok(store.clear_signal_now("ghost", SignalKind::Cancel));
  EXPECT_FALSE(ok(store.get_signal_now("ghost", SignalKind::Cancel)));
}

// Times set by the clock differ between two runs; everything else must match.
WorkflowSnapshot without_clock_times(WorkflowSnapshot s) {
  s.updated_at = 0;
  if (auto* p = s.state.get_if<S::Paused>()) p->paused_at = {};
  if (auto* c = s.state.get_if<S::Cancelled>()) c->cancelled_at = {};
  return s;
}

struct CheckOutcome {
  std::string answer;  // "true", "false" or the error text
  std::optional<WorkflowSnapshot> stored;
  bool request_left;
};

using CheckCall = std::function<StoreResult<bool>(InMemoryBackend&, SignalKind)>;

CheckOutcome run_check(const CheckCall& call, SignalKind kind, const char* state, bool with_request) {
  InMemoryBackend store;
  if (state) ok(store.save_snapshot_now(in_state("i1", state)));
  if (with_request) {
    // Stored directly where the state would refuse it: a request that landed
    // before the instance left the state that allowed it.
    ok(store.save_snapshot_now(in_state("i1", "InProgress")));
    ok(store.store_signal_now("i1", kind, request("why")));
    if (state) {
      ok(store.save_snapshot_now(in_state("i1", state)));
    } else {
      ok(store.delete_snapshot_now("i1"));
    }
  }
  auto answer = call(store, kind);
  CheckOutcome out;
  out.answer = answer ? (*answer ? "true" : "false") : answer.error().display();
  if (auto s = store.load_snapshot_now("i1")) out.stored = without_clock_times(*s);
  out.request_left = ok(store.get_signal_now("i1", kind)).has_value();
  return out;
}

TEST(InMemoryRequests, OwnCheckOperationsAgreeWithTheComposedDefaults) {
  const CheckCall own_now = [](InMemoryBackend& store, SignalKind kind) {
    return kind == SignalKind::Cancel ? store.check_and_cancel_now("i1", tid("c")) : store.check_and_pause_now("i1");
  };
  const CheckCall own_async = [](InMemoryBackend& store, SignalKind kind) {
    return kind == SignalKind::Cancel ? block_on(store.check_and_cancel("i1", tid("c")))
                                      : block_on(store.check_and_pause("i1"));
  };
  // The backend choice runs the composed checks over the store it holds (a
  // copy of the store is the same store).
  const CheckCall through_choice = [](InMemoryBackend& store, SignalKind kind) {
    auto choice = persistence::BackendKind::in_memory(std::make_shared<InMemoryBackend>(store));
    return kind == SignalKind::Cancel ? block_on(choice.check_and_cancel("i1", tid("c")))
                                      : block_on(choice.check_and_pause("i1"));
  };
  const CheckCall composed = [](InMemoryBackend& store, SignalKind kind) {
    return kind == SignalKind::Cancel ? block_on(persistence::default_check_and_cancel(store, store, "i1", tid("c")))
                                      : block_on(persistence::default_check_and_pause(store, store, "i1"));
  };

  struct Scenario {
    const char* state;  // nullptr: no snapshot
    bool with_request;
    const char* answer;
    bool request_left;
  };
  const Scenario scenarios[] = {
      {nullptr, false, "false", false},
      // Deleting the instance took its request with it.
      {nullptr, true, "false", false},
      {"InProgress", false, "false", false},
      {"InProgress", true, "true", false},
      {"Paused", true, "false", true},
      {"Cancelled", true, "false", true},
      {"Completed", true, "false", true},
      {"Failed", true, "false", true},
  };
  for (SignalKind kind : {SignalKind::Cancel, SignalKind::Pause}) {
    for (const Scenario& sc : scenarios) {
      SCOPED_TRACE(std::string(persistence::signal_kind_text(kind)) + " on " + (sc.state ? sc.state : "nothing") +
                   (sc.with_request ? " with request" : ""));
      const CheckOutcome expected = run_check(composed, kind, sc.state, sc.with_request);
      // A cancel also reaches a paused instance, which nobody runs.
      const bool cancels_paused = kind == SignalKind::Cancel && sc.state && std::string_view(sc.state) == "Paused";
      EXPECT_EQ(expected.answer, cancels_paused ? "true" : sc.answer);
      EXPECT_EQ(expected.request_left, !cancels_paused && sc.request_left);
      for (const CheckCall* own : {&own_now, &own_async, &through_choice}) {
        const CheckOutcome got = run_check(*own, kind, sc.state, sc.with_request);
        EXPECT_EQ(got.answer, expected.answer);
        EXPECT_EQ(got.stored, expected.stored);
        EXPECT_EQ(got.request_left, expected.request_left);
      }
    }
  }
}

TEST(InMemoryRequests, CheckAndPauseMarksTheStoredSnapshotFromTheRequest) {
  InMemoryBackend store;
  auto s = in_state("i1", "InProgress");
  s.set_task_deadline(tid("c"), Duration::from_secs(30), kT0);
  ok(store.save_snapshot_now(s));
  ok(store.store_signal_now("i1", SignalKind::Pause, SignalRequest{"maintenance", "ops", at(1)}));

  EXPECT_TRUE(ok(store.check_and_pause_now("i1", at(7))));
  const auto paused = ok(store.load_snapshot_now("i1"));
  const auto* p = paused.state.get_if<S::Paused>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->reason, "maintenance");
  EXPECT_EQ(p->paused_by, "ops");
  EXPECT_EQ(p->paused_at, at(7));  // the time of the check, not of the request
  EXPECT_EQ(p->position, ExecutionPosition(ExecutionPosition::AtTask{tid("c")}));
  EXPECT_EQ(p->completed_tasks.size(), 2u);
  EXPECT_FALSE(paused.task_deadline);
  EXPECT_FALSE(ok(store.get_signal_now("i1", SignalKind::Pause)));
}

TEST(InMemoryRequests, CheckAndCancelKeepsResultsAndLeavesAPendingPause) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(in_state("i1", "InProgress")));
  ok(store.store_signal_now("i1", SignalKind::Pause, request("later")));
  ok(store.store_signal_now("i1", SignalKind::Cancel, SignalRequest{"stop", "ops", kT0}));

  EXPECT_TRUE(ok(store.check_and_cancel_now("i1", tid("c"), at(9))));
  const auto cancelled = ok(store.load_snapshot_now("i1"));
  const auto* c = cancelled.state.get_if<S::Cancelled>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->reason, "stop");
  EXPECT_EQ(c->cancelled_by, "ops");
  EXPECT_EQ(c->cancelled_at, at(9));
  EXPECT_EQ(c->interrupted_at_task, tid("c"));
  EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("a")))), "out-a");

  // The pause request waits on, and now never applies.
  EXPECT_TRUE(ok(store.get_signal_now("i1", SignalKind::Pause)));
  EXPECT_FALSE(ok(store.check_and_pause_now("i1")));
  EXPECT_TRUE(ok(store.get_signal_now("i1", SignalKind::Pause)));
}

TEST(InMemoryRequests, UnpauseOnlyFromPaused) {
  for (const char* state : kStates) {
    SCOPED_TRACE(state);
    InMemoryBackend store;
    ok(store.save_snapshot_now(in_state("i1", state)));
    auto result = block_on(store.unpause("i1"));
    if (std::string_view(state) == "Paused") {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->state.name(), "InProgress");
      EXPECT_EQ(*result, ok(store.load_snapshot_now("i1")));
      EXPECT_EQ(*result->state.position(), ExecutionPosition(ExecutionPosition::AtTask{tid("c")}));
      EXPECT_EQ(text(result->get_last_task_output()), "out-b");
    } else {
      EXPECT_EQ(error_text(result), "Cannot pause workflow in state: Workflow is not paused (current state: \"" +
                                        std::string(state) + "\")");
      EXPECT_EQ(ok(store.load_snapshot_now("i1")), in_state("i1", state));
    }
  }
}

TEST(InMemoryEvents, QueuesAreFirstInFirstOutPerInstanceAndName) {
  InMemoryBackend store;  // events need no snapshot
  ok(block_on(store.send_event("i1", "approved", b("one"))));
  ok(store.send_event_now("i1", "approved", b("two")));
  ok(store.send_event_now("i1", "rejected", b("other name")));
  ok(store.send_event_now("i2", "approved", b("other instance")));

  EXPECT_EQ(text(ok(block_on(store.consume_event("i1", "approved")))), "one");
  EXPECT_EQ(text(ok(store.consume_event_now("i1", "approved"))), "two");
  EXPECT_FALSE(ok(store.consume_event_now("i1", "approved")));
  EXPECT_FALSE(ok(store.consume_event_now("i1", "never")));
  EXPECT_FALSE(ok(store.consume_event_now("i9", "approved")));

  // An emptied queue is gone; a new event starts a fresh one.
  ok(store.send_event_now("i1", "approved", b("three")));
  EXPECT_EQ(text(ok(store.consume_event_now("i1", "approved"))), "three");
  EXPECT_EQ(text(ok(store.consume_event_now("i1", "rejected"))), "other name");
  EXPECT_EQ(text(ok(store.consume_event_now("i2", "approved"))), "other instance");
}

// Only a worker's poll applies a request to an instance that nobody runs,
// and only a poll ends a signal wait in this store: a request stored for an
// instance in progress, and an event for the very signal an instance waits
// for, send the subscribed workers to poll at once. What the instance
// cannot act on now announces nothing.
TEST(InMemoryWakeups, ARequestOrAnAwaitedEventSendsTheWorkersToPollAtOnce) {
  using Act = std::function<StoreStatus(InMemoryBackend&)>;
  const Act pause = [](InMemoryBackend& s) { return s.store_signal_now("i1", SignalKind::Pause, request("p")); };
  const Act cancel = [](InMemoryBackend& s) { return s.store_signal_now("i1", SignalKind::Cancel, request("c")); };
  const auto event = [](const char* name) {
    return Act([name](InMemoryBackend& s) { return s.send_event_now("i1", name, b("payload")); });
  };
  struct Case {
    const char* name;
    const char* state;
    bool at_wait;  // parked at the signal wait for "go" before task d
    Act act;
    std::optional<TaskId> heard;  // the node the hint names; none: no hint
  };
  const Case cases[] = {
      {"pause at a task", "InProgress", false, pause, tid("c")},
      {"cancel at a signal wait", "InProgress", true, cancel, tid("d")},
      {"cancel of a paused instance", "Paused", false, cancel, std::nullopt},
      {"cancel of a cancelled instance", "Cancelled", false, cancel, std::nullopt},
      {"the awaited event", "InProgress", true, event("go"), tid("d")},
      {"an event of another name", "InProgress", true, event("other"), std::nullopt},
      {"an event for an instance at a task", "InProgress", false, event("go"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    auto s = in_state("i1", c.state);
    if (c.at_wait) s.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, tid("d")}, kT0);
    ok(store.save_snapshot_now(s));
    const persistence::HintReceiver hints = *store.subscribe_wakeups();
    const UtcInstant before = UtcInstant::now();
    ok(c.act(store));
    const UtcInstant after = UtcInstant::now();
    std::optional<persistence::TaskWakeupHint> hint = hints.try_take();
    ASSERT_EQ(hint.has_value(), c.heard.has_value());
    EXPECT_FALSE(hints.try_take());
    if (!hint) continue;
    EXPECT_EQ(hint->instance_id, "i1");
    EXPECT_EQ(hint->task_id, *c.heard);
    EXPECT_EQ(hint->definition_hash, kDef);
    ASSERT_TRUE(hint->due_at);
    EXPECT_LE(before, *hint->due_at);
    EXPECT_LE(*hint->due_at, after);
  }
}

}  // namespace
}  // namespace tamzel::testing
