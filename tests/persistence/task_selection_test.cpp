// The in-memory task search: its housekeeping (expired leases, due delays,
// arrived and timed-out signal waits), which tasks it offers, and in what
// order.
#include <gtest/gtest.h>

#include <functional>

#include "runtime/async/block_on.hpp"
#include "tests/persistence/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using persistence::AvailableTask;
using persistence::InMemoryBackendTestAccess;
using runtime::block_on;
using P = ExecutionPosition;

// The aging interval every search uses unless a case passes its own; with it, each 300 s an
// instance has waited since its last update lowers its rank by one, and lower ranks come first.
const Duration kAging = Duration::from_secs(300);

// Runs the synchronous search at a chosen instant as worker "w1" with no tags and at most ten
// tasks by default; ok() turns a failed call into a thrown error, so a store failure fails the
// test rather than reading as an empty result.
std::vector<AvailableTask> find(InMemoryBackend& store, UtcInstant now, std::string_view worker = "w1",
                                std::vector<std::string> tags = {}, std::size_t limit = 10,
                                Duration aging = kAging) {
  return ok(store.find_available_tasks_now(worker, limit, aging, tags, now));
}

// Reduces offered tasks to their instance ids, keeping the search's order, so ordering checks
// compare plain strings.
std::vector<std::string> ids(const std::vector<AvailableTask>& tasks) {
  std::vector<std::string> out;
  for (const auto& t : tasks) out.push_back(*t.instance_id);
  return out;
}

// The instance has completed "first" with output "out-first" before it reaches the wait, so it
// carries a stored result that the completion test later reads back.
WorkflowSnapshot parked(std::string id, P position) {
  auto s = at_task(std::move(id), "first");
  s.mark_task_completed(tid("first"), b("out-first"), kT0);
  s.update_position(std::move(position), kT0);
  return s;
}

// A delay node "delay" entered at kT0 that wakes at `wake`; with no `next`, passing the delay ends
// the workflow.
P delay_until(UtcInstant wake, std::optional<std::string_view> next) {
  return P::AtDelay{tid("delay"), kT0, wake, next ? std::optional(tid(*next)) : std::nullopt};
}

// A wait node "wait" for the event "approved"; no timeout means only a payload ends it, and no
// `next` means ending it ends the workflow.
P signal_wait(std::optional<UtcInstant> timeout, std::optional<std::string_view> next) {
  return P::AtSignal{tid("wait"), "approved", timeout, next ? std::optional(tid(*next)) : std::nullopt};
}

TEST(TaskSelection, EmptyStoreFindsNothing) {
  InMemoryBackend store;
  // The asynchronous entry point, driven to completion by block_on, must also return an empty list
  // when nothing is stored.
  EXPECT_TRUE(block_on(store.find_available_tasks("w1", 1, kAging, {}))->empty());
}

TEST(TaskSelection, OfferedTaskCarriesItsInstanceInputAndSnapshot) {
  InMemoryBackend store;
  auto first = at_task("fresh", "a");
  // The trace parent is set only here so the test can show it stays in the snapshot copy and is
  // not lifted onto the offered task.
  first.trace_parent = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01";
  ok(store.save_snapshot_now(first));
  auto later = at_task("later", "c");
  // Completing "b" while the instance sits at "c" makes "out-b" the last output, which then
  // becomes the offered input in place of the initial "in".
  later.mark_task_completed(tid("b"), b("out-b"), kT0);
  ok(store.save_snapshot_now(later));

  // At kT0 both instances are runnable; the loop identifies each by its id because this test does
  // not depend on the order.
  auto tasks = find(store, kT0);
  ASSERT_EQ(tasks.size(), 2u);
  for (const AvailableTask& t : tasks) {
    const bool is_first = *t.instance_id == "fresh";
    EXPECT_EQ(t.task_id, tid(is_first ? "a" : "c"));
    EXPECT_EQ(t.definition_hash, kDef);
    EXPECT_EQ(text(t.input), is_first ? "in" : "out-b");  // initial input, else the last output
    EXPECT_FALSE(t.trace_parent);                        // kept only in the snapshot copy
    ASSERT_TRUE(t.snapshot);
    EXPECT_EQ(*t.snapshot, is_first ? first : later);
  }
}

TEST(TaskSelection, OnlyRunnableTasksThisWorkerMayTakeAreOffered) {
  using Setup = std::function<void(InMemoryBackend&, WorkflowSnapshot&)>;
  struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> worker_tags;
    bool offered;
  };
  // The 60 s is the pause after a recorded failure: recorded at -59 the retry is due at +1, so the
  // task is held at kT0; recorded at -60 it is due exactly at kT0 and is offered.
  const RetryPolicy retry{3, Duration::from_secs(60), 1.0f, std::nullopt};
  const Case cases[] = {
      {"plain task", [](auto&, auto&) {}, {}, true},
      {"claimed by another worker",
       [](InMemoryBackend& st, auto&) { ok(st.claim_task_now("i1", tid("t"), "w2", Duration::from_secs(60), kT0)); },
       {}, false},
      {"claim expiring this second",
       [](InMemoryBackend& st, auto&) { ok(st.claim_task_now("i1", tid("t"), "w2", Duration::from_secs(0), kT0)); },
       {}, true},
      {"claim of another task of the instance",
       [](InMemoryBackend& st, auto&) { ok(st.claim_task_now("i1", tid("x"), "w2", std::nullopt, kT0)); }, {}, true},
      {"result already stored",
       [](auto&, WorkflowSnapshot& s) { s.mark_task_completed(tid("t"), b("done"), kT0); }, {}, false},
      {"retry time ahead",
       [&](auto&, WorkflowSnapshot& s) { s.record_retry(tid("t"), retry, "err", "w2", at(-59)); }, {}, false},
      {"retry time reached",
       [&](auto&, WorkflowSnapshot& s) { s.record_retry(tid("t"), retry, "err", "w2", at(-60)); }, {}, true},
      {"pending pause",
       [](InMemoryBackend& st, auto&) { ok(st.store_signal_now("i1", SignalKind::Pause, request("r"))); }, {},
       false},
      {"pending cancel",
       [](InMemoryBackend& st, auto&) { ok(st.store_signal_now("i1", SignalKind::Cancel, request("r"))); }, {},
       false},
      {"paused", [](auto&, WorkflowSnapshot& s) { s.mark_paused(PauseRequest{}, kT0); }, {}, false},
      {"not at a task", [](auto&, WorkflowSnapshot& s) { s.update_position(P::InLoop{tid("l"), 0, {}}, kT0); }, {},
       false},
      {"first task without initial input", [](auto&, WorkflowSnapshot& s) { s.initial_input.reset(); }, {}, false},
      {"last output missing",
       [](auto&, WorkflowSnapshot& s) {
         // "kept" and then "prev" complete, so "prev" becomes the last output.
         s.mark_task_completed(tid("kept"), b("k"), kT0);
         s.mark_task_completed(tid("prev"), b("p"), kT0);
         // Removing the result of "prev" leaves the snapshot still naming it as the last output,
         // so the task has no input and must not be offered.
         s.remove_task_result(tid("prev"), kT0);  // still named the last one
       },
       {}, false},
      {"tags all held", [](auto&, WorkflowSnapshot& s) { s.task_tags = {"gpu"}; }, {"gpu", "fast"}, true},
      {"a tag not held", [](auto&, WorkflowSnapshot& s) { s.task_tags = {"gpu", "arm"}; }, {"gpu", "fast"}, false},
      {"tags compared exactly", [](auto&, WorkflowSnapshot& s) { s.task_tags = {"GPU"}; }, {"gpu"}, false},
      {"untagged worker takes tagged task", [](auto&, WorkflowSnapshot& s) { s.task_tags = {"gpu", "arm"}; }, {},
       true},
      {"tagged worker takes untagged task", [](auto&, auto&) {}, {"gpu"}, true},
  };
  // A fresh store per case keeps claims, signals and snapshots from one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    auto s = at_task("i1", "t");
    // Saving before the setup means claims and signals in the setup are made against an instance
    // already in the store; the save after it stores whatever the setup changed in the snapshot.
    ok(store.save_snapshot_now(s));
    c.setup(store, s);
    ok(store.save_snapshot_now(s));
    // A zero-second lease taken at kT0 counts as expired at kT0, and a worker's tags need only
    // cover the task's tags: an untagged worker or an untagged task imposes nothing, and "GPU"
    // does not match "gpu".
    EXPECT_EQ(find(store, kT0, "w1", c.worker_tags).size(), c.offered ? 1u : 0u);
  }
}

TEST(TaskSelection, OrderPutsTasksFailedHereLastThenAgedPriority) {
  struct Row {
    const char* id;
    std::optional<std::uint8_t> priority;
    std::int64_t waited_secs;  // since the instance's last update
    const char* last_failed_on;
  };
  // Aged priority = priority - waited / 300 s.
  const Row rows[] = {
      {"p1-fresh", 1, 0, nullptr},                // 1.0
      {"p5-waited-25min", 5, 1500, nullptr},      // 0.0
      {"default-waited-5min", std::nullopt, 300, nullptr},  // 3 - 1 = 2.0
      {"p4-failed-elsewhere", 4, 450, "w2"},      // 2.5
      {"p1-failed-here-long-ago", 1, 3000, "w1"}, // -9.0, but failed on w1
      {"p2-failed-here", 2, 150, "w1"},           // 1.5, failed on w1
  };
  InMemoryBackend store;
  // A zero retry delay makes each failed task runnable at once, so only the worker it last failed
  // on, priority and waiting time decide the order.
  const RetryPolicy instant{3, Duration{}, 1.0f, std::nullopt};
  for (const Row& r : rows) {
    auto s = at_task(r.id, "t");
    if (r.last_failed_on) s.record_retry(tid("t"), instant, "err", r.last_failed_on, kT0);
    s.task_priority = r.priority;
    // Moving updated_at back by the row's wait is what the aging measures; a task with no priority
    // is ranked as 3.
    s.updated_at = secs_at(-r.waited_secs);
    ok(store.save_snapshot_now(s));
  }
  // For w1 the four tasks not failed here come first by aged priority (0.0, 1.0, 2.0, 2.5), then
  // the two failed on w1 by their own ranks (-9.0 before 1.5).
  EXPECT_EQ(ids(find(store, kT0)),
            (std::vector<std::string>{"p5-waited-25min", "p1-fresh", "default-waited-5min", "p4-failed-elsewhere",
                                      "p1-failed-here-long-ago", "p2-failed-here"}));
  // Another worker sees no task as failed here.
  EXPECT_EQ(ids(find(store, kT0, "w3")),
            (std::vector<std::string>{"p1-failed-here-long-ago", "p5-waited-25min", "p1-fresh", "p2-failed-here",
                                      "default-waited-5min", "p4-failed-elsewhere"}));
  // The limit cuts the ordered list, so a limit of one keeps only the best-ranked task.
  EXPECT_EQ(ids(find(store, kT0, "w1", {}, 1)), std::vector<std::string>{"p5-waited-25min"});
  EXPECT_TRUE(find(store, kT0, "w1", {}, 0).empty());
}

TEST(TaskSelection, AgingIntervalUnderASecondCountsAsOne) {
  struct Case {
    Duration aging;
    const char* first;
  };
  // p5 waited 5 s, p1 is fresh: one step per second makes p5 rank 0.0.
  const Case cases[] = {
      {Duration{}, "p5"},
      {Duration(0, 999'000'000), "p5"},
      {Duration::from_secs(1), "p5"},
      {Duration::from_secs(300), "p1"},
  };
  // In each case p5 (priority 5, waited 5 s) races p1 (priority 1, fresh); with one-second steps
  // p5 drops to 5 - 5 = 0 and leads, and a zero or 0.999 s interval must behave the same, while at
  // 300 s p5 stays near 4.98 and p1 leads.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.aging.debug_text());
    InMemoryBackend store;
    auto p5 = at_task("p5", "t");
    p5.task_priority = 5;
    p5.updated_at = secs_at(-5);
    auto p1 = at_task("p1", "t");
    p1.task_priority = 1;
    ok(store.save_snapshot_now(p5));
    ok(store.save_snapshot_now(p1));
    EXPECT_EQ(*find(store, kT0, "w1", {}, 1, c.aging).at(0).instance_id, c.first);
  }
}

TEST(TaskSelection, ExpiredLeasesAreDroppedAndLeasesWithoutExpiryStay) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(at_task("i1", "t")));
  ok(store.save_snapshot_now(at_task("i2", "t")));
  // The lease on i1 runs 10 s from at(0), so it ends at at(10); the lease on i2 has no end.
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("t"), "w2", Duration::from_secs(10), at(0))));
  ASSERT_TRUE(ok(store.claim_task_now("i2", tid("t"), "w2", std::nullopt, at(0))));
  // At 9 s both leases still hold, so nothing is offered; at 10 s only i1 is offered, and i2 stays
  // claimed however long it waits.
  EXPECT_TRUE(find(store, at(9)).empty());
  EXPECT_EQ(ids(find(store, at(10))), std::vector<std::string>{"i1"});
  // The expired lease is gone, not merely overlooked.
  EXPECT_EQ(error_text(store.release_task_claim_now("i1", tid("t"), "w2")),
            "Snapshot not found: i1:" + tid("t").to_hex());
}

TEST(TaskSelection, DueDelayMovesOnOrCompletes) {
  struct Case {
    const char* name;
    std::int64_t now;
    std::optional<std::string_view> next;
    const char* delay_output;  // recorded under the delay's id, or none
    const char* state;
    std::optional<P> position;
    const char* final_output;
    bool offered;
  };
  // A delay is due at its wake instant itself, so at 60 s the instance moves to "next" and that
  // task is offered in the same search; with no next task the instance completes, with the delay's
  // recorded output as its final output or empty bytes when it has none.
  const Case cases[] = {
      {"not yet due", 59, "next", nullptr, "InProgress", delay_until(at(60), "next"), nullptr, false},
      {"due, next task offered at once", 60, "next", nullptr, "InProgress", P::AtTask{tid("next")}, nullptr, true},
      {"due at the end", 61, std::nullopt, nullptr, "Completed", std::nullopt, "", false},
      {"due at the end with an output", 61, std::nullopt, "slept", "Completed", std::nullopt, "slept", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    auto s = parked("i1", delay_until(at(60), c.next));
    // The output, when a case has one, is recorded under the delay's own id, and the position is
    // then set again so every case starts parked at the same delay.
    if (c.delay_output) s.mark_task_completed(tid("delay"), b(c.delay_output), kT0);
    s.update_position(delay_until(at(60), c.next), kT0);
    ok(store.save_snapshot_now(s));

    const auto tasks = find(store, at(c.now));
    EXPECT_EQ(tasks.size(), c.offered ? 1u : 0u);
    const auto stored = ok(store.load_snapshot_now("i1"));
    EXPECT_EQ(stored.state.name(), c.state);
    if (c.position) {
      EXPECT_EQ(*stored.state.position(), *c.position);
    }
    if (c.final_output) {
      EXPECT_EQ(text(stored.state.get_if<WorkflowSnapshotState::Completed>()->final_output), c.final_output);
    }
    // No result is recorded for the delay itself.
    if (!c.delay_output && c.next) {
      EXPECT_FALSE(stored.get_task_result(tid("delay")));
    }
  }
}

TEST(TaskSelection, ArrivedSignalConsumesOnlyTheOldestPayload) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(parked("i1", signal_wait(std::nullopt, "next"))));
  // Two payloads are buffered for the same event name, in order, before the search runs.
  ok(store.send_event_now("i1", "approved", b("first")));
  ok(store.send_event_now("i1", "approved", b("second")));

  const auto tasks = find(store, kT0);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_id, tid("next"));
  // The next task is offered with the oldest payload as its input, the same bytes that are stored
  // as the wait's result.
  EXPECT_EQ(text(tasks[0].input), "first");
  const auto stored = ok(store.load_snapshot_now("i1"));
  // Recorded under the wait node's id, as the durable walk and the
  // PostgreSQL store record it, not under the signal name.
  EXPECT_EQ(text(stored.get_task_result_bytes(tid("wait"))), "first");
  EXPECT_FALSE(stored.get_task_result(tid("approved")));
  // The newer payload stays buffered for a later wait.
  EXPECT_EQ(text(ok(store.consume_event_now("i1", "approved"))), "second");
}

TEST(TaskSelection, SignalWaitEndsByPayloadOrTimeout) {
  struct Case {
    const char* name;
    std::optional<UtcInstant> timeout;
    std::optional<std::string_view> next;
    const char* payload;  // buffered before the search, or none
    std::int64_t now;
    const char* state;
    const char* recorded;  // under the wait's id; nullptr: nothing
  };
  // A timeout is reached at its instant itself (30 s at 30) and records empty bytes under the
  // wait's id; a buffered payload is taken even after the timeout has passed, and a wait that ends
  // the workflow completes it with the payload or empty bytes as the final output.
  const Case cases[] = {
      {"no timeout, nothing buffered", std::nullopt, "next", nullptr, 999999, "InProgress", nullptr},
      {"timeout not reached", at(30), "next", nullptr, 29, "InProgress", nullptr},
      {"timed out", at(30), "next", nullptr, 30, "InProgress", ""},
      {"timed out at the end", at(30), std::nullopt, nullptr, 31, "Completed", ""},
      {"payload at the end", std::nullopt, std::nullopt, "yes", 0, "Completed", nullptr},
      {"payload wins over the timeout", at(30), "next", "yes", 31, "InProgress", "yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    ok(store.save_snapshot_now(parked("i1", signal_wait(c.timeout, c.next))));
    if (c.payload) ok(store.send_event_now("i1", "approved", b(c.payload)));
    // The offered tasks are ignored here; only what the search's housekeeping left in the store is
    // checked.
    find(store, at(c.now));

    const auto stored = ok(store.load_snapshot_now("i1"));
    EXPECT_EQ(stored.state.name(), c.state);
    if (const auto* done = stored.state.get_if<WorkflowSnapshotState::Completed>()) {
      EXPECT_EQ(text(done->final_output), c.payload ? c.payload : "");
    } else if (c.recorded) {
      EXPECT_EQ(text(stored.get_task_result_bytes(tid("wait"))), c.recorded);
      EXPECT_EQ(*stored.state.position(), P(P::AtTask{tid("next")}));
    } else {
      EXPECT_EQ(*stored.state.position(), signal_wait(c.timeout, c.next));
    }
    // After every case no payload remains buffered: either the wait took it or none was sent.
    EXPECT_FALSE(ok(store.consume_event_now("i1", "approved")));
  }
}

// A wait that ends the workflow completes the stored snapshot in place; the
// outputs recorded until then must stay readable, as they do when a
// completed snapshot is saved over an in-progress one.
TEST(TaskSelection, InstanceCompletedByTheSearchKeepsItsOutputsReadable) {
  struct Case {
    const char* name;
    P position;
    const char* payload;  // buffered, or none
    std::int64_t now;
    const char* signal_output;  // recorded under the wait's id; nullptr for a delay
  };
  const Case cases[] = {
      {"delay at the end", delay_until(at(10), std::nullopt), nullptr, 10, nullptr},
      {"signal at the end", signal_wait(std::nullopt, std::nullopt), "yes", 0, "yes"},
      {"signal timed out at the end", signal_wait(at(10), std::nullopt), nullptr, 10, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    // Each instance completes through the search itself: the delay at its wake time, the signal
    // wait by a payload or by its timeout.
    ok(store.save_snapshot_now(parked("i1", c.position)));
    if (c.payload) ok(store.send_event_now("i1", "approved", b(c.payload)));
    find(store, at(c.now));

    ASSERT_EQ(ok(store.load_snapshot_now("i1")).state.name(), "Completed");
    // The result of "first", recorded before the wait, must still load after the completion.
    EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("first")))), "out-first");
    if (c.signal_output) {
      EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("wait")))), c.signal_output);
    }
  }
}

TEST(TaskSelection, PendingRequestHoldsAnInstanceAtItsWait) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(parked("i1", delay_until(at(0), "next"))));
  ok(store.save_snapshot_now(parked("i2", signal_wait(std::nullopt, "next"))));
  ok(store.send_event_now("i2", "approved", b("yes")));
  // A pending pause on i1 and a pending cancel on i2 are stored while both waits are already due.
  ok(store.store_signal_now("i1", SignalKind::Pause, request("r")));
  ok(store.store_signal_now("i2", SignalKind::Cancel, request("r")));

  // limit 0 still does the housekeeping, which here must leave both alone.
  EXPECT_TRUE(find(store, at(100), "w1", {}, 0).empty());
  EXPECT_EQ(ok(store.load_snapshot_now("i1")).state.position()->kind_text(), "AtDelay");
  EXPECT_EQ(ok(store.load_snapshot_now("i2")).state.position()->kind_text(), "AtSignal");

  ok(store.clear_signal_now("i1", SignalKind::Pause));
  ok(store.clear_signal_now("i2", SignalKind::Cancel));
  EXPECT_TRUE(find(store, at(100), "w1", {}, 0).empty());
  // Once the requests are cleared, the same search moves both instances to their next task.
  EXPECT_EQ(ok(store.load_snapshot_now("i1")).state.position()->kind_text(), "AtTask");
  EXPECT_EQ(ok(store.load_snapshot_now("i2")).state.position()->kind_text(), "AtTask");
}

// Between the scan that finds due waits and the advance, no lock is held, so
// another caller may finish, move or delete the instance; the advance must
// neither overwrite that outcome nor swallow a buffered payload.
TEST(TaskSelection, AdvanceLeavesInstancesThatChangedSinceTheScan) {
  using Change = std::function<void(InMemoryBackend&)>;
  struct Case {
    const char* name;
    Change change;
    const char* state;  // nullptr: deleted
  };
  const Case cases[] = {
      {"completed meanwhile",
       [](InMemoryBackend& st) {
         for (const char* id : {"delay", "signal"}) {
           auto s = ok(st.load_snapshot_now(id));
           s.mark_completed(b("by the engine"), kT0);
           ok(st.save_snapshot_now(s));
         }
       },
       "Completed"},
      {"moved on meanwhile",
       [](InMemoryBackend& st) {
         for (const char* id : {"delay", "signal"}) {
           auto s = ok(st.load_snapshot_now(id));
           s.update_position(P::AtTask{tid("elsewhere")}, kT0);
           ok(st.save_snapshot_now(s));
         }
       },
       "InProgress"},
      {"deleted meanwhile",
       [](InMemoryBackend& st) {
         ok(st.delete_snapshot_now("delay"));
         ok(st.delete_snapshot_now("signal"));
       },
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    ok(store.save_snapshot_now(parked("delay", delay_until(at(0), std::nullopt))));
    ok(store.save_snapshot_now(parked("signal", signal_wait(std::nullopt, std::nullopt))));
    ok(store.send_event_now("signal", "approved", b("payload")));

    // The scan at 5 s finds both waits due: the delay woke at 0 and the signal has a payload;
    // nothing from the scan is written yet.
    auto due = ok(InMemoryBackendTestAccess::scan(store, at(5)));
    // The change happens between the two phases, where another caller could act.
    c.change(store);
    // The state after the change is captured so the advance can be shown to leave it exactly as it
    // was.
    std::optional<WorkflowSnapshot> before[2];
    if (c.state) {
      before[0] = ok(store.load_snapshot_now("delay"));
      before[1] = ok(store.load_snapshot_now("signal"));
    }
    // The advance works from the scan's now-stale list; it must succeed without applying it to any
    // instance that changed.
    ok(InMemoryBackendTestAccess::advance(store, due, at(5)));

    if (c.state) {
      EXPECT_EQ(ok(store.load_snapshot_now("delay")), *before[0]);
      EXPECT_EQ(ok(store.load_snapshot_now("signal")), *before[1]);
    }
    // The payload stays buffered for an instance still there; a deleted
    // instance took its events with it.
    EXPECT_EQ(text(ok(store.consume_event_now("signal", "approved"))), c.state ? "payload" : "<none>");
  }
}

}  // namespace
}  // namespace tamzel::testing
