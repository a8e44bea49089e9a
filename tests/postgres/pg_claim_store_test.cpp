// Worker leases in the PostgreSQL store: one per instance, on its current
// task only, decided inside one statement against the server's clock, and
// safe against workers claiming at the same moment.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;

class PgClaims : public PgStoreTest {
 protected:
  std::int64_t leases() { return sql_int("SELECT count(*) FROM tamzel_workflow_claims"); }
  std::string key(std::string_view id, std::string_view task) { return std::string(id) + ":" + tid(task).to_hex(); }
};

// A worker's settle write keeps its mark in the version it writes, so a
// worker whose answer was lost learns whether its own write was stored,
// whatever other writers did to the instance after it: a mark is found for
// a write that was stored, and for no other.
TEST_F(PgClaims, ASettleWritesMarkIsFoundForItsOwnStoredWriteWhateverCameAfter) {
  using persistence::ClaimFence;
  using persistence::SettleMark;
  struct Case {
    const char* name;
    bool finishing;                                  // the write finishes the instance
    bool fenced_out;                                 // another worker took the task first
    std::function<void(WorkflowSnapshot&)> after;    // what became of the instance then
  };
  const Case cases[] = {
      {"stored, then moved on", false, false,
       [](WorkflowSnapshot& s) {
         s.mark_task_completed(tid("b"), b("B"));
         s.update_position(ExecutionPosition::AtTask{tid("c")});
       }},
      {"stored, then completed", false, false, [](WorkflowSnapshot& s) { s.mark_completed(b("end")); }},
      {"stored, then failed", false, false, [](WorkflowSnapshot& s) { s.mark_failed("b failed"); }},
      {"finishing, stored", true, false, nullptr},
      {"fenced out, the other worker moved on alike", false, true, nullptr},
      {"fenced out, the other worker finished alike", true, true, nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "marked" + std::to_string(n++);
    save(at_task(id, "a"));
    auto held = ok(run(store().claim_and_load(id, tid("a"), "w1", Duration::from_secs(60))));
    ASSERT_TRUE(held);
    WorkflowSnapshot written = held->snapshot;
    written.mark_task_completed(tid("a"), b("A"));
    WorkflowSnapshot finished = written;
    finished.mark_completed(b("A"));
    if (!c.finishing) written.update_position(ExecutionPosition::AtTask{tid("b")});
    if (c.fenced_out) {
      // Another worker's write of the same state, unmarked by this one.
      ok(run(store().release_task_claim(id, tid("a"), "w1")));
      save(c.finishing ? finished : written);
    }
    ClaimFence fence = ClaimFence::over("w1", tid("a"), held->incarnation, held->snapshot, held->version);
    fence.mark = SettleMark::fresh();
    const auto saved = c.finishing ? ok(run(store().settle_finishing_snapshot(written, finished, fence, {})))
                                   : ok(run(store().settle_claimed_snapshot(written, fence, {},
                                                                            persistence::ClaimAfterSave::Release)));
    EXPECT_EQ(saved.written, !c.fenced_out);
    if (c.after) {
      WorkflowSnapshot later = ok(run(store().load_snapshot(id)));
      c.after(later);
      save(later);
    }
    EXPECT_EQ(ok(run(store().holds_settled_write(id, *fence.mark))), !c.fenced_out);
    EXPECT_FALSE(ok(run(store().holds_settled_write(id, SettleMark::fresh()))));
  }
  EXPECT_FALSE(ok(run(store().holds_settled_write("ghost", SettleMark::fresh()))));
}

TEST_F(PgClaims, OnlyTheCurrentTaskOfARunningInstanceCanBeClaimed) {
  EXPECT_EQ(error_text(run(store().claim_task("ghost", tid("a"), "w1", std::nullopt))),
            "Snapshot not found: " + key("ghost", "a"));

  struct Case {
    const char* state;
    const char* task;
  };
  const Case refused[] = {
      {"Paused", "c"}, {"Cancelled", "c"}, {"Completed", "c"}, {"Failed", "c"}, {"InProgress", "b"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(std::string(c.state) + " " + c.task);
    const std::string id = std::string(c.state) + "-" + c.task;
    stored_in_state(id, c.state);
    EXPECT_FALSE(ok(run(store().claim_task(id, tid(c.task), "w1", Duration::from_secs(30)))));
  }
  auto parked = at_task("parked", "a");
  parked.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("a")}, kT0);
  save(parked);
  EXPECT_FALSE(ok(run(store().claim_task("parked", tid("a"), "w1", std::nullopt))));
  EXPECT_EQ(leases(), 0);
}

TEST_F(PgClaims, ALeaseIsAnsweredInWholeSecondsAsStored) {
  save(at_task("i1", "a"));
  auto lease = ok(run(store().claim_task("i1", tid("a"), "w1", Duration(30, 999'999'000))));
  ASSERT_TRUE(lease);
  EXPECT_EQ(static_cast<std::int64_t>(lease->claimed_at),
            sql_int("SELECT floor(extract(epoch FROM claimed_at))::bigint FROM tamzel_workflow_claims"));
  EXPECT_EQ(static_cast<std::int64_t>(*lease->expires_at),
            sql_int("SELECT floor(extract(epoch FROM expires_at))::bigint FROM tamzel_workflow_claims"));
  EXPECT_EQ(*sql_text("SELECT encode(task_id, 'hex') || ' ' || worker_id FROM tamzel_workflow_claims"),
            tid("a").to_hex() + " w1");

  // A lease without expiry is stored as such and never taken over.
  save(at_task("forever", "a"));
  ASSERT_TRUE(ok(run(store().claim_task("forever", tid("a"), "w1", std::nullopt))));
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = 'forever' "
                    "AND expires_at IS NULL"),
            1);
  EXPECT_FALSE(ok(run(store().claim_task("forever", tid("a"), "w2", Duration::from_secs(1)))));
  // A TTL no instant can hold gives a lease that never expires.
  save(at_task("huge", "a"));
  auto huge = ok(run(store().claim_task("huge", tid("a"), "w1", Duration::max())));
  ASSERT_TRUE(huge);
  EXPECT_FALSE(huge->expires_at);
}

TEST_F(PgClaims, TakingOverAnExpiredLeaseRestartsItOnTheServersClock) {
  save(at_task("i1", "a"));
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration::from_secs(30)))));
  sql("UPDATE tamzel_workflow_claims SET claimed_at = '2000-01-01Z', expires_at = '2000-01-01 00:00:30Z'");
  auto taken = ok(run(store().claim_task("i1", tid("a"), "w2", Duration::from_secs(30))));
  ASSERT_TRUE(taken);
  EXPECT_GT(taken->claimed_at, 946684800u);
  EXPECT_EQ(*sql_text("SELECT worker_id FROM tamzel_workflow_claims"), "w2");
  EXPECT_EQ(leases(), 1);
}

TEST_F(PgClaims, ALeaseEndsAtTheServersNowPlusTheLease) {
  save(at_task("i1", "a"));
  // Rounded to the nearest microsecond, never refused for its nanoseconds.
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration(30, 1'499)))));
  EXPECT_EQ(*sql_text("SELECT (expires_at - claimed_at)::text FROM tamzel_workflow_claims"), "00:00:30.000001");
}

TEST_F(PgClaims, ExtendingAddsToTheStoredEndRoundedToMicroseconds) {
  save(at_task("i1", "a"));
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration::from_secs(30)))));
  sql("UPDATE tamzel_workflow_claims SET expires_at = '2000-01-01Z'");
  // Expired, but still this worker's: extended like a live lease.
  ok(run(store().extend_task_claim("i1", tid("a"), "w1", Duration(10, 250'000'000))));
  EXPECT_EQ(*sql_text("SELECT (expires_at = '2000-01-01 00:00:10.25Z')::text FROM tamzel_workflow_claims"), "true");

  // 1.0000015 s rounds to 1.000002 s.
  ok(run(store().extend_task_claim("i1", tid("a"), "w1", Duration(1, 1500))));
  EXPECT_EQ(*sql_text("SELECT (expires_at = '2000-01-01 00:00:11.250002Z')::text FROM tamzel_workflow_claims"),
            "true");
}

TEST_F(PgClaims, ALeaseOnAnotherTaskOfTheInstanceIsNotTheOneAskedFor) {
  auto s = at_task("i1", "a");
  save(s);
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration::from_secs(30)))));
  EXPECT_EQ(error_text(run(store().extend_task_claim("i1", tid("b"), "w1", Duration::from_secs(5)))),
            "Snapshot not found: " + key("i1", "b"));
  EXPECT_EQ(error_text(run(store().release_task_claim("i1", tid("b"), "w1"))), "Snapshot not found: " + key("i1", "b"));
  // One lease per instance: not even another task of it can be claimed.
  s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
  save(s);
  EXPECT_FALSE(ok(run(store().claim_task("i1", tid("b"), "w2", Duration::from_secs(30)))));
  EXPECT_EQ(leases(), 1);
}

TEST_F(PgClaims, AClaimerThatFindsTheInstanceLockedGetsNothingAtOnce) {
  save(at_task("i1", "a"));
  sql("BEGIN");
  sql("SELECT pg_advisory_xact_lock(hashtextextended('i1', 0))");
  EXPECT_FALSE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration::from_secs(30)))));
  sql("COMMIT");
  EXPECT_TRUE(ok(run(store().claim_task("i1", tid("a"), "w1", Duration::from_secs(30)))));
}

// A claim reads the instance as last committed, not as its statement's
// snapshot saw it: a claimer held up while another worker settled the task
// must find it gone, or the body would run twice.
TEST_F(PgClaims, AClaimWaitsForASaveInFlightAndThenFindsTheTaskGone) {
  save(at_task("i1", "a"));
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto claim = start(store().claim_and_load("i1", tid("a"), "w2", Duration::from_secs(30)));
  until_waiting_at_locks();
  EXPECT_FALSE(claim->has_value()) << "the claim went ahead of the save in flight";
  sql("UPDATE tamzel_workflow_snapshots SET status = 'Completed' WHERE instance_id = 'i1'");
  sql("COMMIT");
  EXPECT_FALSE(ok(std::move(finished(claim))));
  EXPECT_EQ(leases(), 0);
}

// The claimers are held at the instance's row until all four have begun,
// so that they go on together rather than one after another.
TEST_F(PgClaims, OfWorkersClaimingTogetherExactlyOneGetsTheTask) {
  save(at_task("i1", "a"));
  std::vector<postgres::PostgresBackend> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(connect());
  const std::vector<std::string> names = {"w0", "w1", "w2", "w3"};
  std::vector<std::shared_ptr<std::optional<StoreResult<std::optional<persistence::TaskClaim>>>>> claims;
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  for (int i = 0; i < 4; ++i) {
    claims.push_back(start(workers[i].claim_task("i1", tid("a"), names[i], Duration::from_secs(30))));
  }
  until_waiting_at_locks(4);
  sql("COMMIT");
  int granted = 0;
  std::string holder;
  for (auto& c : claims) {
    auto lease = ok(std::move(finished(c)));
    if (lease) {
      ++granted;
      holder = lease->worker_id;
    }
  }
  EXPECT_EQ(granted, 1);
  EXPECT_EQ(*sql_text("SELECT worker_id FROM tamzel_workflow_claims"), holder);
}

}  // namespace
}  // namespace tamzel::testing
