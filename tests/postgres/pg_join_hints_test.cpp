// Runs an earlier version stored at a fork's join with a branch task's tags
// and priority, marked by schema version 19: ready for no worker until one
// that runs their definition gives them the join task's, and then ready for
// the workers that the join's tags admit alone.
#include <gtest/gtest.h>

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
  // A run at the join j of a fork of b1 and b2, stored as the earlier
  // version stored it (the last branch's hint in its blob and its row),
  // then marked as version 19 marks it.
  WorkflowSnapshot stored_at_join(std::string id, bool paused = false) {
    auto s = at_task(std::move(id), "b2");
    s.mark_task_completed(tid("b1"), b("out-b1"), kT0);
    s.mark_task_completed(tid("b2"), b("out-b2"), kT0);
    s.update_position(ExecutionPosition::AtJoin{tid("j"),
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
    for (const char* table : {"tamzel_workflow_claims", "tamzel_workflow_snapshot_history", "tamzel_workflow_tasks",
                              "tamzel_workflow_snapshots"}) {
      sql(std::string("DELETE FROM ") + table);
    }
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

}  // namespace
}  // namespace tamzel::testing
