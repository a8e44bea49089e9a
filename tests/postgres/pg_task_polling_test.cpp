// Task polling in the PostgreSQL store: the aged-priority order the
// database computes, the rows it passes over, due delays by both clocks,
// the trace parent of the row, and that an instance which stays unready
// cannot keep ready ones from being found.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <thread>

#include "postgres/snapshot_save.hpp"
#include "postgres/wakeup/payload.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;
using S = WorkflowSnapshotState;

class PgPolling : public PgStoreTest {
 protected:
  // An instance ready at task a with this priority, last updated `ago`
  // seconds before the database's now.
  void ready(std::string id, int priority, int ago) {
    auto s = at_task(id, "a");
    s.task_priority = static_cast<std::uint8_t>(priority);
    save(s);
    sql("UPDATE tamzel_workflow_snapshots SET updated_at = now() - make_interval(secs => $2) WHERE instance_id = $1",
        Params(id, static_cast<double>(ago)));
  }
  std::vector<std::string> offered(Duration aging = Duration::from_secs(300), std::size_t limit = 10,
                                   std::string_view worker = "w1") {
    std::vector<std::string> ids;
    for (const auto& t : ok(run(store().find_available_tasks(worker, limit, aging, {})))) ids.push_back(*t.instance_id);
    return ids;
  }
  std::int64_t version(std::string_view id) {
    return sql_int("SELECT history_version::bigint FROM tamzel_workflow_snapshots WHERE instance_id = $1", Params(id));
  }
  // Which instance is stored under the id.
  persistence::Incarnation incarnation(std::string_view id) {
    return persistence::Incarnation(
        sql_int("SELECT incarnation FROM tamzel_workflow_snapshots WHERE instance_id = $1", Params(id)));
  }
  // A move saved over the stored version `seen`, claiming for `worker`
  // when one is named.
  static postgres::ParkedMove over(std::int32_t seen, std::optional<std::string> worker = std::nullopt) {
    postgres::ParkedMove move;
    move.seen_version = seen;
    move.claim_for = std::move(worker);
    move.lease = postgres::PgInterval::from_duration(Duration::from_secs(30));
    return move;
  }
  static bool written(StoreResult<postgres::ParkedMoved> moved) { return ok(std::move(moved)).written; }
};

TEST_F(PgPolling, ThePriorityFallsOneStepPerAgingIntervalSinceTheLastUpdate) {
  ready("p3-fresh", 3, 0);                   // key 3
  ready("p3-ten-minutes", 3, 600);           // key 1
  ready("p5-twenty-five-minutes", 5, 1500);  // key 0
  ready("p2-fresh", 2, 0);                   // key 2
  EXPECT_EQ(offered(), (std::vector<std::string>{"p5-twenty-five-minutes", "p3-ten-minutes", "p2-fresh", "p3-fresh"}));
  EXPECT_EQ(offered(Duration::from_secs(300), 2),
            (std::vector<std::string>{"p5-twenty-five-minutes", "p3-ten-minutes"}));
}

TEST_F(PgPolling, AnAgingIntervalBelowOneSecondCountsAsOneSecond) {
  ready("p3-fresh", 3, 0);
  ready("p5-twenty-seconds", 5, 20);
  // Per second the older one's key is 5 - 20; per five minutes it is about 5.
  for (Duration aging : {Duration(), Duration::from_millis(500), Duration::from_millis(999)}) {
    EXPECT_EQ(offered(aging), (std::vector<std::string>{"p5-twenty-seconds", "p3-fresh"})) << aging.debug_text();
  }
  EXPECT_EQ(offered(Duration::from_secs(300)), (std::vector<std::string>{"p3-fresh", "p5-twenty-seconds"}));
}

TEST_F(PgPolling, LeasesCountOnlyWhileLiveAndLockedRowsArePassedOver) {
  ready("forever", 3, 0);
  ASSERT_TRUE(ok(run(store().claim_task("forever", tid("a"), "w9", std::nullopt))));
  ready("expired", 3, 0);
  ASSERT_TRUE(ok(run(store().claim_task("expired", tid("a"), "w9", Duration::from_secs(30)))));
  // The lease runs out as time would end it: in the claims table and in
  // the row's mark alike.
  sql("UPDATE tamzel_workflow_claims SET expires_at = now() - interval '1 second' WHERE instance_id = 'expired'");
  sql("UPDATE tamzel_workflow_snapshots SET claimed_until = now() - interval '1 second' WHERE instance_id = 'expired'");
  ready("locked", 3, 0);
  EXPECT_EQ(offered(), (std::vector<std::string>{"expired", "locked"}));

  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'locked' FOR UPDATE");
  EXPECT_EQ(offered(), std::vector<std::string>{"expired"});
  sql("COMMIT");
}

TEST_F(PgPolling, ADueDelayIsSavedAtItsNextTaskAnnouncedAndOffered) {
  auto s = at_task("i1", "a");
  s.trace_parent = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01";
  save(s);
  s.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")}, kT0);
  save(s);
  listen_for_notifications();
  auto tasks = ok(run(store().find_available_tasks("w1", 1, Duration::from_secs(300), {})));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_id, tid("b"));
  EXPECT_EQ(text(tasks[0].input), "in");
  EXPECT_EQ(tasks[0].trace_parent, s.trace_parent);
  EXPECT_EQ(version("i1"), 3);
  EXPECT_EQ(received_payloads(1),
            std::vector<std::string>{*postgres::wakeup::build_task_ready_payload(*tasks[0].snapshot)});
  // The moved snapshot is saved as handed out.
  auto stored = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(stored, *tasks[0].snapshot);
}

TEST_F(PgPolling, ADelayIsOnlyDueWhenThisProcessAgrees) {
  auto s = at_task("i1", "a");
  s.update_position(
      ExecutionPosition::AtDelay{tid("d"), kT0, UtcInstant::now().saturating_add(Duration::from_secs(3600)), tid("b")},
      kT0);
  save(s);
  sql("UPDATE tamzel_workflow_snapshots SET delay_wake_at = now() - interval '1 minute'");
  EXPECT_TRUE(offered().empty());
  EXPECT_EQ(version("i1"), 1);
  EXPECT_TRUE(
      ok(run(store().load_snapshot("i1"))).state.get_if<S::InProgress>()->position.is<ExecutionPosition::AtDelay>());
}

TEST_F(PgPolling, TheTraceParentComesFromTheRow) {
  ready("traced", 3, 0);
  ready("untraced", 3, 0);
  sql("UPDATE tamzel_workflow_snapshots SET trace_parent = 'from-the-row' WHERE instance_id = 'traced'");
  for (const auto& t : ok(run(store().find_available_tasks("w1", 10, Duration::from_secs(300), {})))) {
    if (*t.instance_id == "traced") {
      EXPECT_EQ(t.trace_parent, "from-the-row");
      EXPECT_EQ(t.snapshot->trace_parent, "from-the-row");
    } else {
      EXPECT_EQ(t.trace_parent, std::nullopt);
    }
  }
}

TEST_F(PgPolling, ATaskThatLastFailedOnThisWorkerComesAfterTheOthers) {
  auto failed = at_task("failed-here", "a");
  failed.record_retry(tid("a"), RetryPolicy{3, Duration(), 1.0f, std::nullopt}, "boom", "w1", kT0);
  save(failed);
  sql("UPDATE tamzel_workflow_snapshots SET updated_at = now() - interval '1 hour'");  // first in the order
  ready("other", 3, 0);
  EXPECT_EQ(offered(Duration::from_secs(300), 2, "w1"), (std::vector<std::string>{"other", "failed-here"}));
  EXPECT_EQ(offered(Duration::from_secs(300), 2, "w2"), (std::vector<std::string>{"failed-here", "other"}));
}

class PgClaimingPoll : public PgPolling {
 protected:
  static Async<StoreResult<std::vector<persistence::AvailableTask>>> claiming_poll(postgres::PostgresBackend& backend,
                                                                                   std::string_view worker,
                                                                                   std::size_t limit) {
    return backend.find_and_claim_runnable_tasks(worker, limit, Duration::from_secs(300), {}, {kDef},
                                                 Duration::from_secs(30));
  }
  std::string leases() {
    return sql_text("SELECT COALESCE(string_agg(instance_id || ':' || worker_id, ',' ORDER BY instance_id), '') "
                    "FROM tamzel_workflow_claims")
        .value_or("");
  }
};

// The first task in poll order comes claimed for the asking worker, with
// the state and version the claim covers; the others come unclaimed.
TEST_F(PgClaimingPoll, TheFirstTaskInOrderComesClaimedWithItsState) {
  ready("second", 3, 0);
  // At task c, with the outputs of a and b.
  saved_step_by_step("first", "InProgress", [&](const WorkflowSnapshot& step) { save(WorkflowSnapshot(step)); });
  sql("UPDATE tamzel_workflow_snapshots SET updated_at = now() - interval '10 minutes' WHERE instance_id = 'first'");
  auto tasks = ok(run(claiming_poll(store(), "w1", 2)));
  ASSERT_EQ(tasks.size(), 2u);
  EXPECT_EQ(*tasks[0].instance_id, "first");
  ASSERT_TRUE(tasks[0].claimed);
  EXPECT_FALSE(tasks[1].claimed);
  EXPECT_EQ(leases(), "first:w1");
  const persistence::ClaimedState& held = *tasks[0].claimed;
  EXPECT_EQ(held.claim.worker_id, "w1");
  EXPECT_EQ(held.claim.task_id, tid("c"));
  EXPECT_EQ(held.version, version("first"));
  EXPECT_FALSE(held.requests_may_wait);
  EXPECT_EQ(held.snapshot, ok(run(store().load_snapshot("first"))));
  EXPECT_EQ(text(held.snapshot.get_task_result_bytes(tid("b"))), "out-b");
  // Claimed now: the next poll passes it over.
  auto next = ok(run(claiming_poll(store(), "w2", 1)));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(*next[0].instance_id, "second");
  EXPECT_EQ(leases(), "first:w1,second:w2");
}

// A run the durable engine stored at its fork's join stands before the
// join's task: its row names that task, and a worker's poll claims it there
// with the branches' outputs in its state, as a worker's save at the task
// would have it.
TEST_F(PgClaimingPoll, ARunStoredAtItsJoinIsClaimedAtTheJoinsTask) {
  auto joined = at_task("joined", "b");
  joined.mark_task_completed(tid("b"), b("out-b"));
  joined.update_position(ExecutionPosition::AtJoin{tid("c"), {{"b", TaskResult{tid("b"), b("out-b")}}}});
  save(joined);
  auto tasks = ok(run(claiming_poll(store(), "w1", 1)));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].task_id, tid("c"));
  ASSERT_TRUE(tasks[0].claimed);
  EXPECT_EQ(tasks[0].claimed->claim.task_id, tid("c"));
  EXPECT_EQ(text(tasks[0].claimed->snapshot.get_task_result_bytes(tid("b"))), "out-b");
  EXPECT_EQ(leases(), "joined:w1");
}

// Workers that poll at the same moment never all read the same first row
// and race for its claim: each takes a different task, claimed.
TEST_F(PgClaimingPoll, WorkersPollingTogetherEachClaimADifferentTask) {
  constexpr int kWorkers = 4;
  for (int i = 0; i < kWorkers; ++i) ready("i" + std::to_string(i), 3, 10 * i);
  std::vector<postgres::PostgresBackend> workers;
  for (int i = 0; i < kWorkers; ++i) workers.push_back(connect());
  std::vector<std::shared_ptr<std::optional<StoreResult<std::vector<persistence::AvailableTask>>>>> polls;
  for (int i = 0; i < kWorkers; ++i) polls.push_back(start(claiming_poll(workers[i], "w" + std::to_string(i), 1)));
  auto all_done = [&] { return std::all_of(polls.begin(), polls.end(), [](const auto& p) { return p->has_value(); }); };
  ASSERT_TRUE(settle_until(all_done)) << "a poll never ended";
  std::set<std::string> taken;
  for (auto& poll : polls) {
    auto tasks = ok(std::move(**poll));
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_TRUE(tasks[0].claimed) << *tasks[0].instance_id;
    taken.insert(*tasks[0].instance_id);
  }
  EXPECT_EQ(taken.size(), static_cast<std::size_t>(kWorkers));
  EXPECT_EQ(sql_int("SELECT count(DISTINCT worker_id) FROM tamzel_workflow_claims"), kWorkers);
}

// A claim marks its row with the version it covers and the lease's end,
// and the mark alone keeps the row from polls: a poller that locks the row
// after the claim committed, but looked at the claims table before, passes
// it by. The mark ends with a later version, with the lease, or with the
// release. Here the claims table is emptied behind the mark's back, so that
// only the mark speaks.
TEST_F(PgClaimingPoll, AClaimsMarkKeepsItsRowFromPollsUntilItEnds) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> claim_then;
    bool offered;
  };
  auto claim = [&](const std::string& id, std::optional<Duration> ttl) {
    ASSERT_TRUE(ok(run(store().claim_task(id, tid("a"), "w9", ttl))));
  };
  auto forget_claim = [&](const std::string& id) {
    sql("DELETE FROM tamzel_workflow_claims WHERE instance_id = $1", Params(id));
  };
  const Case cases[] = {
      {"claimed",
       [&](const std::string& id) {
         claim(id, Duration::from_secs(30));
         forget_claim(id);
       },
       false},
      {"claimed by a claiming poll",
       [&](const std::string& id) {
         auto tasks = ok(run(claiming_poll(store(), "w9", 1)));
         ASSERT_EQ(tasks.size(), 1u);
         ASSERT_EQ(*tasks[0].instance_id, id);
         forget_claim(id);
       },
       false},
      {"claimed under a lease that never ends",
       [&](const std::string& id) {
         claim(id, std::nullopt);
         forget_claim(id);
       },
       false},
      {"the lease ran out",
       [&](const std::string& id) {
         claim(id, Duration::from_secs(30));
         forget_claim(id);
         sql("UPDATE tamzel_workflow_snapshots SET claimed_until = now() - interval '1 second' WHERE instance_id = $1",
             Params(id));
       },
       true},
      {"a later version saved",
       [&](const std::string& id) {
         claim(id, Duration::from_secs(30));
         forget_claim(id);
         save(at_task(id, "a"));
       },
       true},
      {"released",
       [&](const std::string& id) {
         claim(id, std::nullopt);
         ok(run(store().release_task_claim(id, tid("a"), "w9")));
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "marked" + std::to_string(n++);
    ready(id, 3, 0);
    c.claim_then(id);
    EXPECT_EQ(offered(), c.offered ? std::vector<std::string>{id} : std::vector<std::string>{});
    sql("DELETE FROM tamzel_workflow_claims");
    sql("UPDATE tamzel_workflow_snapshots SET status = 'Completed' WHERE instance_id = $1", Params(id));
  }
}

// A parked first row is moved on, and the move claims the task it moves
// to for the asking worker, with the state it saved; a row whose save is
// in flight is passed over, so its task is never claimed from a state that
// is about to change.
TEST_F(PgClaimingPoll, AParkedFirstRowIsClaimedByTheMoveAndARowBeingSavedIsPassedOver) {
  auto parked = at_task("parked", "a");
  parked.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")}, kT0);
  save(parked);
  ready("saving", 3, 60);
  ready("free", 3, 0);
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'saving' FOR UPDATE");
  auto tasks = ok(run(claiming_poll(store(), "w1", 1)));
  sql("COMMIT");
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(*tasks[0].instance_id, "parked");
  EXPECT_EQ(tasks[0].task_id, tid("b"));
  ASSERT_TRUE(tasks[0].claimed);
  const persistence::ClaimedState& held = *tasks[0].claimed;
  EXPECT_EQ(held.claim.worker_id, "w1");
  EXPECT_EQ(held.claim.task_id, tid("b"));
  EXPECT_EQ(held.version, version("parked"));
  EXPECT_EQ(held.snapshot, ok(run(store().load_snapshot("parked"))));
  EXPECT_EQ(leases(), "parked:w1");
  // Claimed and marked: no poll offers it again.
  sql("DELETE FROM tamzel_workflow_claims");
  EXPECT_EQ(offered(), (std::vector<std::string>{"saving", "free"}));
  tasks = ok(run(claiming_poll(store(), "w2", 1)));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(*tasks[0].instance_id, "saving");
  EXPECT_TRUE(tasks[0].claimed);
}

// The move takes no claim that someone else holds, and the claim's lease
// goes into the row's mark only when the claim is taken.
TEST_F(PgClaimingPoll, AMoveClaimsOnlyAnInstanceNobodyHolds) {
  const ExecutionPosition delay = ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")};
  for (const bool held_by_another : {false, true}) {
    SCOPED_TRACE(held_by_another ? "held by another" : "free");
    const std::string id = held_by_another ? "held" : "free";
    auto stored = at_task(id, "a");
    stored.update_position(delay, kT0);
    save(stored);
    if (held_by_another) {
      sql("INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at) "
          "VALUES ($1, $2, 'w9', now() + interval '1 minute')",
          Params(id, tid("a")));
    }
    auto moved = stored;
    moved.update_position(ExecutionPosition::AtTask{tid("b")});
    auto saved = ok(run(postgres::save_snapshot_unless_moved(store(), moved, delay, incarnation(id), over(1, "w1"))));
    EXPECT_TRUE(saved.written);
    EXPECT_EQ(saved.version, 2);
    EXPECT_EQ(saved.claim.has_value(), !held_by_another);
    EXPECT_EQ(*sql_text("SELECT worker_id FROM tamzel_workflow_claims WHERE instance_id = $1", Params(id)),
              held_by_another ? "w9" : "w1");
    EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_snapshots WHERE instance_id = $1 "
                      "AND claimed_version = history_version",
                      Params(id)),
              held_by_another ? 0 : 1);
  }
}

// A pending pause that one worker's poll finds is never applied under a
// task that another worker came to hold after that poll read the request:
// the holder applies it once its task has settled. The applying poll is held
// at the instance's row lock behind the other worker's claim, which is
// taken either on the task the instance stands at, or by a poll moving a
// due delay on to the task after it.
TEST_F(PgClaimingPoll, APollAppliesNoRequestToAnInstanceAnotherWorkerClaimedSinceItRead) {
  const ExecutionPosition due_delay = ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")};
  for (const bool after_a_delay : {false, true}) {
    SCOPED_TRACE(after_a_delay ? "claimed as a due delay is moved on" : "claimed at its task");
    const std::string id = after_a_delay ? "delayed" : "at-task";
    auto stored = at_task(id, "a");
    if (after_a_delay) {
      stored.mark_task_completed(tid("a"), b("out-a"), kT0);
      stored.mark_task_completed(tid("d"), b("out-a"), kT0);
      stored.update_position(due_delay, kT0);
    }
    save(stored);
    const TaskId held_task = after_a_delay ? tid("b") : tid("a");
    ok(run(store().store_signal(id, SignalKind::Pause, request("p"))));
    postgres::PostgresBackend a = connect();

    sql("BEGIN");
    sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE", Params(id));
    // Worker a takes the task first, and waits for the row.
    auto moved = stored;
    moved.update_position(ExecutionPosition::AtTask{tid("b")});
    std::shared_ptr<std::optional<StoreResult<postgres::ParkedMoved>>> move;
    std::shared_ptr<std::optional<StoreResult<std::optional<persistence::ClaimedState>>>> claim;
    if (after_a_delay) {
      move = start(postgres::save_snapshot_unless_moved(a, moved, due_delay, incarnation(id),
                                                        over(static_cast<std::int32_t>(version(id)), "a")));
    } else {
      claim = start(a.claim_and_load(id, held_task, "a", Duration::from_secs(30)));
    }
    until_waiting_at_locks(1);
    // Worker b's poll reads the request with nobody holding the instance;
    // its row held, the poll passes it over rather than wait for it.
    EXPECT_TRUE(ok(run(claiming_poll(store(), "b", 1))).empty());
    sql("COMMIT");
    // Let go of, the row is a's first (it queued for it); looked at again
    // after that, the instance is a's.
    if (after_a_delay) {
      EXPECT_TRUE(ok(std::move(finished(move))).claim.has_value());
    } else {
      EXPECT_TRUE(ok(std::move(finished(claim))).has_value());
    }
    EXPECT_TRUE(ok(run(claiming_poll(store(), "b", 1))).empty());
    EXPECT_EQ(*sql_text("SELECT worker_id FROM tamzel_workflow_claims WHERE instance_id = $1", Params(id)), "a");
    const WorkflowSnapshot held = ok(run(store().load_snapshot(id)));
    ASSERT_TRUE(held.state.is<S::InProgress>()) << held.state.name() << ": paused under worker a's task";
    EXPECT_TRUE(ok(run(store().get_signal(id, SignalKind::Pause))).has_value());

    // No poll applies it while a holds the task; a itself does, with its
    // own claim in hand.
    EXPECT_EQ(ok(run(store().apply_requests_unless_claimed(id, held_task, persistence::ClaimHolder{"b", held_task, incarnation(id)}))),
              std::nullopt);
    EXPECT_EQ(ok(run(a.apply_requests_unless_claimed(id, held_task, persistence::ClaimHolder{"a", held_task, incarnation(id)}))),
              std::optional(SignalKind::Pause));
    EXPECT_EQ(ok(run(store().load_snapshot(id))).state.name(), "Paused");
  }
}

// A signal wait whose timeout passed still ends with an event buffered
// under its name: the move that would end it empty writes nothing, and the
// event ends it. Without one it ends empty and its next task comes claimed.
TEST_F(PgClaimingPoll, ATimedOutWaitEndsWithAnEventBufferedForItElseEmpty) {
  for (const bool buffered : {true, false}) {
    SCOPED_TRACE(buffered ? "an event buffered" : "none buffered");
    const std::string id = buffered ? "with-event" : "without";
    auto s = at_task(id, "a");
    s.update_position(ExecutionPosition::AtSignal{tid("s"), "approved", at(1), tid("b")}, kT0);
    save(s);
    if (buffered) {
      sql("INSERT INTO tamzel_workflow_events (instance_id, signal_name, payload) VALUES ($1, 'approved', 'yes')",
          Params(id));
    }
    auto tasks = ok(run(claiming_poll(store(), "w1", 1)));
    auto stored = ok(run(store().load_snapshot(id)));
    EXPECT_EQ(stored.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
    EXPECT_EQ(text(stored.get_task_result_bytes(tid("s"))), buffered ? "yes" : "");
    EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1", Params(id)), 0);
    if (buffered) {
      // Offered by a later poll, where the event took it.
      EXPECT_TRUE(tasks.empty());
      tasks = ok(run(claiming_poll(store(), "w1", 1)));
    }
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0].task_id, tid("b"));
    ASSERT_TRUE(tasks[0].claimed);
    EXPECT_EQ(tasks[0].claimed->snapshot, stored);
    sql("DELETE FROM tamzel_workflow_claims");
    sql("UPDATE tamzel_workflow_snapshots SET status = 'Completed' WHERE instance_id = $1", Params(id));
  }
}

// Asked for its next due time, the store reads the parked instance due
// then ahead; at that time a claiming poll moves it on from that state in
// one fenced statement (it waits for a row lock the polling statement would
// skip), but only as a poll would find it: never over a version written
// since, nor past a claim or a lifecycle request that came meanwhile.
TEST_F(PgClaimingPoll, AParkedInstanceReadAheadMovesOnFromThatStateOnlyAsAPollWouldFindIt) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> meanwhile;
    const char* stands;  // where the instance stands after the poll
  };
  const Case cases[] = {
      {"untouched", [](const std::string&) {}, "claimed at b"},
      {"moved on by another writer",
       [&](const std::string& id) {
         auto moved = at_task(id, "a");
         moved.update_position(ExecutionPosition::AtTask{tid("c")});
         save(moved);
       },
       "offered at c"},
      {"paused meanwhile",
       [&](const std::string& id) { ok(run(store().store_signal(id, SignalKind::Pause, request("p")))); },
       "paused at the delay"},
      {"held by another worker",
       [&](const std::string& id) {
         sql("INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at) "
             "VALUES ($1, $2, 'w9', now() + interval '1 minute')",
             Params(id, tid("a")));
       },
       "left at the delay"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "ahead" + std::to_string(n++);
    // The store reads an instance ahead only while its due time is still to
    // come. A machine too slow to save and ask within the lead finds the
    // time passed already; the instance is then parked again, with a lead
    // twice as long.
    UtcInstant due;
    bool read_ahead = false;
    for (Duration lead = Duration::from_millis(200); !read_ahead && lead < Duration::from_secs(60);
         lead = lead.saturating_add(lead)) {
      due = UtcInstant::now().saturating_add(lead);
      auto parked = at_task(id, "a");
      parked.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, due, tid("b")}, kT0);
      save(parked);
      read_ahead = ok(run(store().next_due_time({}, {kDef}))).has_value();
    }
    ASSERT_TRUE(read_ahead);
    c.meanwhile(id);
    // Until the due time has passed, by this process's clock.
    while (UtcInstant::now() < due.saturating_add(Duration::from_millis(1))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string stands = c.stands;
    if (stands == "claimed at b") {
      // The polling statement would pass a locked row by; the move waits.
      sql("BEGIN");
      sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE", Params(id));
      auto polled = start(claiming_poll(store(), "w1", 1));
      until_waiting_at_locks();
      sql("COMMIT");
      auto tasks = ok(std::move(finished(polled)));
      ASSERT_EQ(tasks.size(), 1u);
      EXPECT_EQ(tasks[0].task_id, tid("b"));
      ASSERT_TRUE(tasks[0].claimed);
      EXPECT_EQ(tasks[0].claimed->snapshot, ok(run(store().load_snapshot(id))));
      EXPECT_EQ(leases(), id + ":w1");
    } else {
      auto tasks = ok(run(claiming_poll(store(), "w1", 1)));
      const auto stored = ok(run(store().load_snapshot(id)));
      if (stands == "offered at c") {
        ASSERT_EQ(tasks.size(), 1u);
        EXPECT_EQ(tasks[0].task_id, tid("c"));
        EXPECT_EQ(stored.state.get_if<S::InProgress>()->position,
                  ExecutionPosition(ExecutionPosition::AtTask{tid("c")}));
      } else if (stands == "paused at the delay") {
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(stored.state.name(), "Paused");
        EXPECT_EQ(version(id), 2);
      } else {
        EXPECT_TRUE(tasks.empty());
        EXPECT_TRUE(stored.state.get_if<S::InProgress>()->position.is<ExecutionPosition::AtDelay>());
        EXPECT_EQ(version(id), 1);
      }
    }
    sql("DELETE FROM tamzel_workflow_claims");
    sql("DELETE FROM tamzel_workflow_signals");
    sql("UPDATE tamzel_workflow_snapshots SET status = 'Completed' WHERE instance_id = $1", Params(id));
  }
}

// A candidate that stays unready keeps the head of the order (its key only
// falls while nothing updates it); a poll for one task must still reach
// the ready instances behind it.
TEST_F(PgPolling, ACandidateThatStaysUnreadyDoesNotHideReadyInstancesBehindIt) {
  for (int i = 0; i < 5; ++i) {
    const std::string id = "stuck-" + std::to_string(i);
    save(at_task(id, "a"));
    ok(run(store().save_task_result(id, tid("a"), b("x"))));  // result stored, never moved on
  }
  sql("UPDATE tamzel_workflow_snapshots SET updated_at = now() - interval '1 day'");
  ready("ready", 3, 0);
  EXPECT_EQ(offered(Duration::from_secs(300), 1), std::vector<std::string>{"ready"});
}

TEST_F(PgPolling, ABlobThatCannotBeReadFailsThePollBeforeAnythingMoves) {
  auto delayed = at_task("delayed", "a");
  delayed.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")}, kT0);
  save(delayed);
  ready("broken", 3, 0);
  sql("UPDATE tamzel_workflow_snapshot_history SET data = '\\x00' WHERE instance_id = 'broken'");
  auto polled = run(store().find_available_tasks("w1", 10, Duration::from_secs(300), {}));
  ASSERT_FALSE(polled.ok());
  EXPECT_EQ(polled.error().kind, BackendError::Kind::Serialization);
  EXPECT_EQ(version("delayed"), 1);
}

// A poll reads a due delay, then writes it moved on. Whatever changed the
// instance in between (a pause applied, another poller's move already run
// on by a worker) must not be undone by that write.
TEST_F(PgPolling, MovingADueDelayOnNeverUndoesAWriteMadeSinceThePollReadIt) {
  const ExecutionPosition delay = ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")};
  auto stored = at_task("i1", "a");
  stored.update_position(delay, kT0);
  save(stored);
  auto polled = ok(run(store().load_snapshot("i1")));  // what the poll read
  polled.update_position(ExecutionPosition::AtTask{tid("b")});

  // Paused meanwhile: the move is dropped and the pause stays.
  ok(run(store().store_signal("i1", SignalKind::Pause, request("p"))));
  ASSERT_TRUE(ok(run(store().check_and_pause("i1"))));
  listen_for_notifications();
  EXPECT_FALSE(written(run(postgres::save_snapshot_unless_moved(store(), polled, delay, incarnation("i1")))));
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))).state.name(), "Paused");
  EXPECT_EQ(version("i1"), 2);

  // Moved on and run further meanwhile: the stale move is dropped too.
  ok(run(store().unpause("i1")));
  auto ahead = ok(run(store().load_snapshot("i1")));
  ahead.update_position(ExecutionPosition::AtTask{tid("c")});
  save(ahead);
  EXPECT_FALSE(written(run(postgres::save_snapshot_unless_moved(store(), polled, delay, incarnation("i1")))));
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))).state.get_if<S::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{tid("c")}));

  // Still where the poll found it: written, and announced.
  auto waiting = at_task("i2", "a");
  waiting.update_position(delay, kT0);
  save(waiting);
  auto moved = waiting;
  moved.update_position(ExecutionPosition::AtTask{tid("b")});
  EXPECT_TRUE(written(run(postgres::save_snapshot_unless_moved(store(), moved, delay, incarnation("i2")))));
  EXPECT_EQ(ok(run(store().load_snapshot("i2"))), moved);
  const auto announced = received_payloads(2);
  EXPECT_EQ(announced.size(), 2u);  // the unpause, and this move
  EXPECT_EQ(announced.back(), *postgres::wakeup::build_task_ready_payload(moved));
}

// Fenced by the version the poll read, the move is one statement. A writer
// that holds the row when it runs makes it wait; once that writer commits a
// new version, even one still at the same position, the move writes nothing.
TEST_F(PgPolling, AMoveFencedByTheVersionReadNeverOverwritesAVersionWrittenMeanwhile) {
  const ExecutionPosition delay = ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("b")};
  auto stored = at_task("i1", "a");
  stored.update_position(delay, kT0);
  save(stored);
  ASSERT_EQ(version("i1"), 1);
  auto polled = ok(run(store().load_snapshot("i1")));
  polled.update_position(ExecutionPosition::AtTask{tid("b")});

  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto move = start(postgres::save_snapshot_unless_moved(store(), polled, delay, incarnation("i1"), over(1)));
  until_waiting_at_locks();
  EXPECT_FALSE(move->has_value()) << "the move went ahead of the writer holding the row";
  sql("INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, current_task_id, data, data_hash) "
      "SELECT instance_id, 2, status, current_task_id, data, data_hash FROM tamzel_workflow_snapshot_history "
      "WHERE instance_id = 'i1' AND version = 1");
  sql("UPDATE tamzel_workflow_snapshots SET history_version = 2 WHERE instance_id = 'i1'");
  sql("COMMIT");
  EXPECT_FALSE(written(std::move(finished(move))));
  EXPECT_EQ(version("i1"), 2);
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))).state.get_if<S::InProgress>()->position, delay);

  // At the version read: written in one go, and announced.
  listen_for_notifications();
  auto current = polled;
  EXPECT_TRUE(written(run(postgres::save_snapshot_unless_moved(store(), current, delay, incarnation("i1"), over(2)))));
  EXPECT_EQ(version("i1"), 3);
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))), current);
  const auto announced = received_payloads(1);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced.back(), *postgres::wakeup::build_task_ready_payload(current));

  // Finished meanwhile: nothing written over it, whatever the version.
  sql("UPDATE tamzel_workflow_snapshots SET status = 'Completed' WHERE instance_id = 'i1'");
  EXPECT_FALSE(written(run(postgres::save_snapshot_unless_moved(store(), polled, delay, incarnation("i1"), over(3)))));
  EXPECT_EQ(version("i1"), 3);
}

}  // namespace
}  // namespace tamzel::testing
