// Runs an earlier version stored at a fork's join with a branch task's tags
// and priority, marked by schema version 19: ready for no worker until one
// that runs their definition gives them the join task's, and then ready for
// the workers that the join's tags admit alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "postgres/join_hints.hpp"
#include "postgres/sql.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using persistence::JoinHint;
using postgres::Params;

const TaskHint kBranchHint{tid("b2"), 5, {"branch"}};
const TaskHint kJoinHint{tid("j"), 1, {"gpu"}};
const std::vector<JoinHint> kJoins = {{kDef, kJoinHint}};

class PgJoinHints : public PgStoreTest {
 protected:
  // A run at the join j (or `join`) of a fork of b1 and b2, stored as the
  // earlier version stored it (the last branch's hint in its blob and its
  // row), then marked as version 19 marks it.
  WorkflowSnapshot stored_at_join(std::string id, bool paused = false, std::string_view join = "j") {
    auto s = at_task(std::move(id), "b2");
    s.mark_task_completed(tid("b1"), b("out-b1"), kT0);
    s.mark_task_completed(tid("b2"), b("out-b2"), kT0);
    s.update_position(ExecutionPosition::AtJoin{tid(join),
                                                {{"b1", TaskResult{tid("b1"), b("out-b1")}},
                                                 {"b2", TaskResult{tid("b2"), b("out-b2")}}}},
                      kT0);
    s.set_task_hint(kBranchHint);
    if (paused) s.mark_paused(PauseRequest{"r", "p", kT0}, kT0);
    save(s);
    sql("UPDATE tamzel_workflow_snapshots SET join_hint_stale = TRUE, status = status WHERE instance_id = $1",
        Params(s.instance_id));
    return s;
  }
  bool mend(const std::vector<JoinHint>& joins = kJoins) { return ok(run(store().mend_join_hints(joins))); }
  bool mend_in_batches(std::size_t batch) {
    return ok(run(postgres::mend_join_hints_in_batches(store(), kJoins, batch)));
  }
  void clear_tables() {
    for (const char* table : {"tamzel_workflow_claims", "tamzel_workflow_snapshot_history", "tamzel_workflow_tasks",
                              "tamzel_workflow_snapshots"}) {
      sql(std::string("DELETE FROM ") + table);
    }
  }
  // The instances the task-ready announcements received name, each with
  // the tags they carry, in key order.
  std::vector<std::string> announced(std::size_t expected) {
    std::vector<std::string> out;
    for (const std::string& payload : received_payloads(expected)) {
      const auto hint = postgres::wakeup::decode_task_ready_payload(payload);
      if (!hint) {
        out.push_back("<undecodable>");
        continue;
      }
      std::string tags;
      for (const std::string& tag : hint->tags) tags += " " + tag;
      out.push_back(hint->instance_id + tags);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The warnings naming a run that failed alone, and the number of those
  // about a whole batch.
  std::vector<std::string> failures_named() {
    std::vector<std::string> out;
    for (const auto& e : events_of("tamzel_postgres::task_claim_store")) {
      if (e.message != "could not give a run stored at a join its join task's tags") continue;
      for (const std::string& field : e.fields) {
        if (field.starts_with("instance_id=")) out.push_back(field.substr(12));
      }
    }
    return out;
  }
  std::size_t batch_failures() {
    const auto events = events_of("tamzel_postgres::task_claim_store");
    return std::count_if(events.begin(), events.end(), [](const auto& e) {
      return e.message == "could not give runs stored at a join their join task's tags";
    });
  }
  // The row's version, tags, priority, mark and readiness, and the key's
  // distance from the ready time (its priority in steps of 300 s).
  std::string row(std::string_view id) {
    return sql_text("SELECT history_version || ' ' || array_to_string(task_tags, ',') || ' ' || task_priority || ' ' "
                    "|| join_hint_stale || ' ' || COALESCE((poll_key - ready_at)::text, 'unready') "
                    "FROM tamzel_workflow_snapshots WHERE instance_id = $1",
                    Params(id))
        .value_or("<none>");
  }
  // What a claiming poll of a worker with these tags takes.
  std::vector<std::string> taken(std::vector<std::string> tags, std::string_view worker = "w") {
    std::vector<std::string> out;
    for (const auto& task : ok(run(store().find_and_claim_runnable_tasks(
             worker, 1, Duration::from_secs(300), tags, {kDef}, Duration::from_secs(30))))) {
      out.push_back(*task.instance_id + (task.claimed ? " claimed at " + node_id(task.task_id) : ""));
    }
    return out;
  }
  static std::string node_id(const TaskId& id) { return id == tid("j") ? "j" : id.to_hex(); }
};

TEST_F(PgJoinHints, AMarkedRunWaitsForItsJoinsTagsAndIsThenTakenOnlyByTheWorkersTheyAdmit) {
  stored_at_join("old");
  WorkflowSnapshot want = ok(run(store().load_snapshot("old")));
  EXPECT_EQ(row("old"), "1 branch 5 true unready");
  EXPECT_TRUE(taken({"branch"}).empty());
  EXPECT_TRUE(taken({"gpu"}).empty());

  EXPECT_FALSE(mend());
  // A version of its own, the join's hint in the row and in the blob, the
  // branches' outputs kept.
  EXPECT_EQ(row("old"), "2 gpu 1 false 00:05:00");
  want.set_task_hint(kJoinHint);
  EXPECT_EQ(ok(run(store().load_snapshot("old"))), want);
  // A second worker's mend, late, finds nothing left to do.
  EXPECT_FALSE(mend());
  EXPECT_EQ(row("old"), "2 gpu 1 false 00:05:00");

  EXPECT_TRUE(taken({"branch"}).empty());
  EXPECT_EQ(taken({"gpu"}), std::vector<std::string>{"old claimed at j"});
}

// A paused run gets the join's hint too, so that its unpause, which writes
// what the blob holds, leaves it ready with the join's tags.
TEST_F(PgJoinHints, APausedRunIsMendedAndItsUnpauseKeepsTheJoinsTags) {
  stored_at_join("paused", true);
  EXPECT_FALSE(mend());
  EXPECT_EQ(row("paused"), "2 gpu 1 false unready");
  const WorkflowSnapshot unpaused = ok(run(store().unpause("paused")));
  EXPECT_EQ(unpaused.task_tags, kJoinHint.tags);
  EXPECT_EQ(row("paused"), "3 gpu 1 false 00:05:00");
  EXPECT_TRUE(taken({"branch"}).empty());
  EXPECT_EQ(taken({"gpu"}), std::vector<std::string>{"paused claimed at j"});
}

// What the mend leaves as it is: a run someone else holds (its holder
// writes what it ran from; a version written under it would fail that
// holder's settle and have the join run again), which a later look mends
// once it is let go of; and a run of a definition or at a join the worker
// does not know, left for a worker that knows it.
TEST_F(PgJoinHints, ARunHeldOrNotServedIsLeftAsItIs) {
  struct Case {
    const char* what;
    std::vector<std::string> hold;    // statements before the mend
    std::vector<std::string> let_go;  // after it
    std::vector<JoinHint> joins;
    bool held;  // the mend's answer: look again later
    bool mended;
  };
  const auto claim = [](std::string expires) {
    return "INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at) "
           "SELECT instance_id, current_task_id, 'earlier-worker', " + expires + " FROM tamzel_workflow_snapshots";
  };
  const Case cases[] = {
      {"a live claim", {claim("now() + interval '1 minute'")}, {"DELETE FROM tamzel_workflow_claims"}, kJoins, true,
       false},
      {"a lapsed claim", {claim("now() - interval '1 second'")}, {}, kJoins, false, true},
      {"another transaction holding the row", {"BEGIN", "SELECT 1 FROM tamzel_workflow_snapshots FOR UPDATE"},
       {"COMMIT"}, kJoins, true, false},
      {"another definition", {}, {}, {{DefinitionHash(tid("other")), kJoinHint}}, false, false},
      {"another join", {}, {}, {{kDef, TaskHint{tid("k"), 1, {"gpu"}}}}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear_tables();
    stored_at_join("old");
    for (const std::string& statement : c.hold) sql(statement);
    EXPECT_EQ(mend(c.joins), c.held);
    for (const std::string& statement : c.let_go) sql(statement);
    EXPECT_EQ(row("old"), c.mended ? "2 gpu 1 false 00:05:00" : "1 branch 5 true unready");
    if (!c.held) continue;
    // Let go of, it is mended at the next look.
    EXPECT_FALSE(mend(c.joins));
    EXPECT_EQ(row("old"), "2 gpu 1 false 00:05:00");
  }
}

// More runs than one batch takes, among them runs a look passes over: one
// a live claim holds, one another session holds locked, one at a join the
// worker does not know; and a paused one. Whatever the batch, every other
// run gets its own new version (its blob carries its own state with the
// join's hint) and is announced when it is ready, the held ones are left
// and reported, and the next look, once they are let go of, mends them.
TEST_F(PgJoinHints, RunsAreMendedBatchByBatchAroundTheOnesHeld) {
  const std::vector<std::string> ids = {"run-0", "run-1", "run-2", "run-3", "run-4",
                                        "run-5", "run-6", "run-7", "run-8", "run-9"};
  const std::string paused = "run-2", claimed = "run-4", locked = "run-6", elsewhere = "run-7";
  const std::string mended_row = "2 gpu 1 false 00:05:00", unmended_row = "1 branch 5 true unready";
  for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, postgres::kMendBatch}) {
    SCOPED_TRACE("batch of " + std::to_string(batch));
    clear_tables();
    std::map<std::string, WorkflowSnapshot> want;
    for (const std::string& id : ids) {
      stored_at_join(id, id == paused, id == elsewhere ? "k" : "j");
      want[id] = ok(run(store().load_snapshot(id)));
      if (id != elsewhere) want[id].set_task_hint(kJoinHint);
    }
    ASSERT_TRUE(ok(run(store().claim_task(claimed, tid("j"), "earlier-worker", Duration::from_secs(60)))));
    sql("BEGIN");
    sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE", Params(locked));
    listen_for_notifications();

    EXPECT_TRUE(mend_in_batches(batch));
    sql("COMMIT");
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      const bool left = id == claimed || id == locked || id == elsewhere;
      EXPECT_EQ(row(id), left ? unmended_row : id == paused ? "2 gpu 1 false unready" : mended_row);
      if (!left) {
        EXPECT_EQ(ok(run(store().load_snapshot(id))), want[id]);
      }
    }
    EXPECT_EQ(announced(6), (std::vector<std::string>{"run-0 gpu", "run-1 gpu", "run-3 gpu", "run-5 gpu",
                                                      "run-8 gpu", "run-9 gpu"}));

    ok(run(store().release_task_claim(claimed, tid("j"), "earlier-worker")));
    EXPECT_FALSE(mend_in_batches(batch));
    for (const std::string& id : {claimed, locked}) {
      EXPECT_EQ(row(id), mended_row);
      EXPECT_EQ(ok(run(store().load_snapshot(id))), want[id]);
    }
    EXPECT_EQ(row(elsewhere), unmended_row);
  }
}

// A run whose new version cannot be made or stored fails alone, however
// the failure comes (in the run's own decoding, or in the statement that
// writes its whole batch): it is left as it was, named once and set aside,
// and every other run of its batch is mended. Set aside, it is not a run
// that stands aside for a later look.
TEST_F(PgJoinHints, ARunThatCannotBeMendedFailsAlone) {
  struct Case {
    const char* what;
    const char* spoil;  // a statement that spoils run $1
  };
  const Case cases[] = {
      {"its stored state does not decode",
       "UPDATE tamzel_workflow_snapshot_history SET data = '\\x00'::bytea WHERE instance_id = $1"},
      {"its next version is taken already",
       "INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, data) "
       "VALUES ($1, 2, 'InProgress', '\\x00'::bytea)"},
  };
  int case_number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Ids of the case's own: the backend keeps the runs it set aside.
    const std::string prefix = "case-" + std::to_string(++case_number) + "-run-";
    const std::vector<std::string> ids = {prefix + "0", prefix + "1", prefix + "2", prefix + "3"};
    const std::string& spoiled = ids[1];
    clear_tables();
    for (const std::string& id : ids) stored_at_join(id);
    sql(c.spoil, Params(spoiled));
    store_log().clear();

    EXPECT_FALSE(mend_in_batches(postgres::kMendBatch));
    for (const std::string& id : ids) {
      SCOPED_TRACE(id);
      EXPECT_EQ(row(id), id == spoiled ? "1 branch 5 true unready" : "2 gpu 1 false 00:05:00");
    }
    EXPECT_EQ(failures_named(), std::vector<std::string>{spoiled});
    EXPECT_FALSE(mend_in_batches(postgres::kMendBatch));
    EXPECT_EQ(failures_named(), std::vector<std::string>{spoiled});
  }
}

// The storage failing a batch halfway (here its session ended while its
// write waits at a lock) leaves every run of it as it was, to be looked at
// again: the batch is named once, no run of it is set aside, and the next
// look mends them all.
TEST_F(PgJoinHints, ABatchTheStorageFailsIsLeftWholeForTheNextLook) {
  const std::vector<std::string> ids = {"run-0", "run-1", "run-2"};
  for (const std::string& id : ids) stored_at_join(id);
  // The batch's write of run-1's next version waits for this one's end.
  sql("BEGIN");
  sql("INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, data) "
      "VALUES ('run-1', 2, 'InProgress', '\\x00'::bytea)");
  store_log().clear();
  auto mended = start(postgres::mend_join_hints_in_batches(store(), kJoins, postgres::kMendBatch));
  until_waiting_at_locks();
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
      "AND wait_event_type = 'Lock' AND pid <> pg_backend_pid()");
  EXPECT_TRUE(ok(finished(mended)));
  sql("ROLLBACK");
  for (const std::string& id : ids) EXPECT_EQ(row(id), "1 branch 5 true unready");
  EXPECT_EQ(batch_failures(), 1u);
  EXPECT_EQ(failures_named(), std::vector<std::string>{});

  EXPECT_FALSE(mend());
  for (const std::string& id : ids) EXPECT_EQ(row(id), "2 gpu 1 false 00:05:00");
}

// The server refusing a batch's announcements (its notification queue
// full) fails none of its writes: the batch is written without them.
TEST_F(PgJoinHints, ABatchWhoseAnnouncementsAreRefusedIsWrittenWithoutThem) {
  for (const std::string id : {"run-0", "run-1", "run-2"}) stored_at_join(id);
  listen_for_notifications();
  postgres::refuse_announcing_commits(1);
  EXPECT_FALSE(mend());
  postgres::refuse_announcing_commits(0);
  for (const std::string id : {"run-0", "run-1", "run-2"}) EXPECT_EQ(row(id), "2 gpu 1 false 00:05:00");
  EXPECT_EQ(announced(0), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamzel::testing
