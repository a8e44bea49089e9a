// Lifecycle requests and external events in the PostgreSQL store: what is
// stored and stamped, what applying a request writes, the delivery of an
// event to an instance waiting for it, and how concurrent callers are kept
// apart.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "postgres/wakeup/payload.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;
using S = WorkflowSnapshotState;

class PgSignals : public PgStoreTest {
 protected:
  std::int64_t requests(std::string_view id, std::string_view kind) {
    return sql_int("SELECT count(*) FROM tamzel_workflow_signals WHERE instance_id = $1 AND kind = $2",
                   Params(id, kind));
  }
  std::int64_t versions(std::string_view id) {
    return sql_int("SELECT count(*) FROM tamzel_workflow_snapshot_history WHERE instance_id = $1", Params(id));
  }
  std::int64_t buffered(std::string_view id) {
    return sql_int("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1", Params(id));
  }
  // status, history_version, current task (hex), completed_at set
  std::vector<std::optional<std::string>> row(std::string_view id) {
    return sql_row(
        "SELECT status, history_version::text, encode(current_task_id, 'hex'), "
        "(completed_at IS NOT NULL)::text FROM tamzel_workflow_snapshots WHERE instance_id = $1",
        Params(id));
  }
  // status and current task (hex or -) of the newest history version
  std::string newest_version(std::string_view id) {
    return *sql_text(
        "SELECT status || ' ' || coalesce(encode(current_task_id, 'hex'), '-') "
        "FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 ORDER BY version DESC LIMIT 1",
        Params(id));
  }
  // An instance in progress parked at the signal wait "s" for `name`.
  WorkflowSnapshot waiting(std::string id, std::string name, std::optional<TaskId> next,
                           std::optional<UtcInstant> wake_at = std::nullopt) {
    auto s = stored_in_state(std::move(id), "InProgress");
    s.update_position(ExecutionPosition::AtSignal{tid("s"), std::move(name), wake_at, next}, kT0);
    save(s);
    return s;
  }
};

// A request for what already holds leaves no row; nor does a cancel of a
// paused instance, which is applied as it is stored: one version written,
// its history naming the task the instance was paused at.
TEST_F(PgSignals, RequestsThatChangeNothingLeaveNoRow) {
  stored_in_state("cancelled", "Cancelled");
  ok(run(store().store_signal("cancelled", SignalKind::Cancel, request("again"))));
  EXPECT_EQ(requests("cancelled", "Cancel"), 0);

  stored_in_state("paused", "Paused");
  ok(run(store().store_signal("paused", SignalKind::Pause, request("again"))));
  const std::int64_t before = versions("paused");
  ok(run(store().store_signal("paused", SignalKind::Cancel, request("stop"))));
  EXPECT_EQ(requests("paused", "Pause"), 0);
  EXPECT_EQ(requests("paused", "Cancel"), 0);
  EXPECT_EQ(versions("paused"), before + 1);
  EXPECT_EQ(newest_version("paused"), "Cancelled " + tid("c").to_hex());
}

TEST_F(PgSignals, TheServerStampsARequestEachTimeItIsStored) {
  stored_in_state("i1", "InProgress");
  ok(run(store().store_signal("i1", SignalKind::Pause, SignalRequest{"first", "ops", kT0})));
  auto first = ok(run(store().get_signal("i1", SignalKind::Pause)));
  ASSERT_TRUE(first);
  EXPECT_GT(first->requested_at, kT0);  // the caller's time is not kept
  EXPECT_EQ(first->requested_at,
            *sql("SELECT created_at FROM tamzel_workflow_signals WHERE instance_id = 'i1'").get<UtcInstant>(0, 0));

  sql("UPDATE tamzel_workflow_signals SET created_at = '2000-01-01Z'");
  ok(run(store().store_signal("i1", SignalKind::Pause, SignalRequest{std::nullopt, std::nullopt, kT0})));
  auto second = ok(run(store().get_signal("i1", SignalKind::Pause)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->reason, std::nullopt);
  EXPECT_EQ(second->requested_by, std::nullopt);
  EXPECT_GT(second->requested_at, UtcInstant::from_unix(946684800));
}

TEST_F(PgSignals, ARequestIsTestedAgainstTheStateItIsStoredAgainst) {
  stored_in_state("i1", "InProgress");
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto stored = start(store().store_signal("i1", SignalKind::Cancel, request("stop")));
  until_waiting_at_locks();
  EXPECT_FALSE(*stored);
  // The instance finishes while the request waits for its row.
  sql("UPDATE tamzel_workflow_snapshots SET status = 'Completed' WHERE instance_id = 'i1'");
  sql("COMMIT");
  EXPECT_EQ(error_text(finished(stored)), "Cannot cancel workflow in state: Completed");
  EXPECT_EQ(requests("i1", "Cancel"), 0);
}

TEST_F(PgSignals, ApplyingAPauseWritesOneVersionAndAnnouncesNothing) {
  stored_in_state("i1", "InProgress");
  ok(run(store().store_signal("i1", SignalKind::Pause, request("p"))));
  listen_for_notifications();
  EXPECT_TRUE(ok(run(store().check_and_pause("i1"))));
  EXPECT_EQ(row("i1"), (std::vector<std::optional<std::string>>{"Paused", "4", std::nullopt, "false"}));
  EXPECT_EQ(newest_version("i1"), "Paused -");
  EXPECT_EQ(versions("i1"), 4);
  EXPECT_EQ(requests("i1", "Pause"), 0);
  EXPECT_TRUE(received_payloads(0).empty());

  // Unpausing at a task announces the instance again.
  auto unpaused = ok(run(store().unpause("i1")));
  EXPECT_EQ(row("i1"), (std::vector<std::optional<std::string>>{"InProgress", "5", tid("c").to_hex(), "false"}));
  EXPECT_EQ(newest_version("i1"), "InProgress " + tid("c").to_hex());
  EXPECT_EQ(received_payloads(1), std::vector<std::string>{*postgres::wakeup::build_task_ready_payload(unpaused)});
}

TEST_F(PgSignals, ApplyingACancelEndsTheRunWhereItWasStopped) {
  stored_in_state("i1", "InProgress");
  ok(run(store().store_signal("i1", SignalKind::Cancel, request("stop"))));
  EXPECT_TRUE(ok(run(store().check_and_cancel("i1", tid("interrupted")))));
  // The row keeps the task it stood at; the history names the given one.
  EXPECT_EQ(row("i1"), (std::vector<std::optional<std::string>>{"Cancelled", "4", tid("c").to_hex(), "true"}));
  EXPECT_EQ(newest_version("i1"), "Cancelled " + tid("interrupted").to_hex());
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_tasks WHERE status = 'cancelled' "
                    "AND completed_at IS NOT NULL AND task_id = $1",
                    Params(tid("c"))),
            1);
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_tasks WHERE status = 'active'"), 0);
  EXPECT_EQ(requests("i1", "Cancel"), 0);
  auto cancelled = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(cancelled.state.get_if<S::Cancelled>()->interrupted_at_task, tid("interrupted"));
}

TEST_F(PgSignals, ACheckThatFindsNothingToApplyWritesNothing) {
  stored_in_state("i1", "InProgress");
  EXPECT_FALSE(ok(run(store().check_and_cancel("i1", std::nullopt))));
  EXPECT_FALSE(ok(run(store().check_and_pause("i1"))));
  stored_in_state("done", "Completed");
  ok(run(store().store_signal("i1", SignalKind::Pause, request("p"))));
  sql("INSERT INTO tamzel_workflow_signals (instance_id, kind) VALUES ('done', 'Pause')");
  EXPECT_FALSE(ok(run(store().check_and_pause("done"))));
  EXPECT_EQ(requests("done", "Pause"), 1);
  EXPECT_EQ(versions("i1"), 3);
  EXPECT_EQ(versions("done"), 4);
}

// Both checks are held at the instance's row until both have begun.
TEST_F(PgSignals, AConcurrentlyCheckedRequestIsAppliedOnce) {
  stored_in_state("i1", "InProgress");
  ok(run(store().store_signal("i1", SignalKind::Pause, request("p"))));
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto first = start(store().check_and_pause("i1"));
  auto second = start(store().check_and_pause("i1"));
  until_waiting_at_locks(2);
  sql("COMMIT");
  EXPECT_NE(ok(std::move(finished(first))), ok(std::move(finished(second))));
  EXPECT_EQ(versions("i1"), 4);
}

TEST_F(PgSignals, TheAwaitedEventMovesTheInstanceOnToItsNextTask) {
  waiting("i1", "approved", tid("d"));
  listen_for_notifications();
  ok(run(store().send_event("i1", "approved", b("yes"))));

  EXPECT_EQ(row("i1"), (std::vector<std::optional<std::string>>{"InProgress", "5", tid("d").to_hex(), "false"}));
  EXPECT_EQ(versions("i1"), 5);
  EXPECT_EQ(buffered("i1"), 0);  // the wait consumed it
  auto moved = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(moved.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("d")}));
  EXPECT_EQ(text(moved.get_last_task_output()), "yes");
  EXPECT_EQ(text(moved.get_task_result_bytes(tid("s"))), "yes");
  EXPECT_EQ(text(moved.get_task_result_bytes(tid("a"))), "out-a");
  EXPECT_EQ(received_payloads(1), std::vector<std::string>{*postgres::wakeup::build_task_ready_payload(moved)});
}

// Payloads are taken in the order they were sent. An instance found
// resting at its wait with an older payload buffered (left so by a version
// that took the payload in a later step, whose worker never came) takes that
// one when the next arrives, and the new one waits its turn; so does one
// unpaused at the wait, with a payload sent while it was paused.
TEST_F(PgSignals, AnEventNeverOvertakesAnOlderOneForItsWait) {
  waiting("resting", "approved", tid("d"));
  sql("INSERT INTO tamzel_workflow_events (instance_id, signal_name, payload) VALUES ('resting', 'approved', 'first')");
  ok(run(store().send_event("resting", "approved", b("second"))));
  auto moved = ok(run(store().load_snapshot("resting")));
  EXPECT_EQ(moved.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("d")}));
  EXPECT_EQ(text(moved.get_task_result_bytes(tid("s"))), "first");
  EXPECT_EQ(text(ok(run(store().consume_event("resting", "approved")))), "second");

  waiting("paused", "approved", tid("d"));
  ok(run(store().store_signal("paused", SignalKind::Pause, request("hold"))));
  ASSERT_TRUE(ok(run(store().check_and_pause("paused"))));
  ok(run(store().send_event("paused", "approved", b("first"))));
  ok(run(store().send_event("paused", "approved", b("second"))));
  EXPECT_EQ(buffered("paused"), 2);
  ok(run(store().unpause("paused")));
  moved = ok(run(store().load_snapshot("paused")));
  EXPECT_EQ(moved.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("d")}));
  EXPECT_EQ(text(moved.get_task_result_bytes(tid("s"))), "first");
  EXPECT_EQ(buffered("paused"), 1);
}

TEST_F(PgSignals, AnEventAtTheLastWaitCompletesTheInstanceWithIt) {
  // The wait's timeout does not matter.
  waiting("i1", "approved", std::nullopt, at(-100));
  listen_for_notifications();
  ok(run(store().send_event("i1", "approved", b("final answer"))));
  EXPECT_EQ(row("i1"), (std::vector<std::optional<std::string>>{"Completed", "5", std::nullopt, "true"}));
  auto done = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(text(done.state.get_if<S::Completed>()->final_output), "final answer");
  EXPECT_TRUE(received_payloads(0).empty());
  EXPECT_EQ(text(ok(run(store().load_task_result("i1", tid("s"))))), "<none>");
  EXPECT_EQ(
      *sql_text("SELECT convert_from(output, 'UTF8') FROM tamzel_workflow_tasks WHERE task_id = $1", Params(tid("s"))),
      "final answer");
}

TEST_F(PgSignals, EventsAnInstanceIsNotWaitingForAreBuffered) {
  struct Case {
    const char* name;
    std::function<void(WorkflowSnapshot&)> park;
    const char* signal;
  };
  const Case cases[] = {
      {"another name",
       [](WorkflowSnapshot& s) {
         s.update_position(ExecutionPosition::AtSignal{tid("s"), "rejected", std::nullopt, tid("d")}, kT0);
       },
       "approved"},
      {"paused at the wait",
       [](WorkflowSnapshot& s) {
         s.update_position(ExecutionPosition::AtSignal{tid("s"), "approved", std::nullopt, tid("d")}, kT0);
         s.mark_paused(PauseRequest{"r", "p", kT0}, kT0);
       },
       "approved"},
      {"at a task", [](WorkflowSnapshot&) {}, "approved"},
      {"at a delay",
       [](WorkflowSnapshot& s) {
         s.update_position(ExecutionPosition::AtDelay{tid("w"), kT0, at(60), tid("d")}, kT0);
       },
       "approved"},
      {"completed", [](WorkflowSnapshot& s) { s.mark_completed(b("done"), kT0); }, "approved"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.name;
    auto s = stored_in_state(id, "InProgress");
    c.park(s);
    save(s);
    const auto before = row(id);
    ok(run(store().send_event(id, c.signal, b("payload"))));
    EXPECT_EQ(row(id), before);
    EXPECT_EQ(buffered(id), 1);
  }
}

TEST_F(PgSignals, OfTwoEventsSentAtOnceTheSecondWaitsForTheNextWait) {
  waiting("i1", "approved", tid("d"));
  // Both are held at the instance's row until both have begun.
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto first = start(store().send_event("i1", "approved", b("one")));
  auto second = start(store().send_event("i1", "approved", b("two")));
  until_waiting_at_locks(2);
  sql("COMMIT");
  ok(std::move(finished(first)));
  ok(std::move(finished(second)));
  EXPECT_EQ(versions("i1"), 5);
  EXPECT_EQ(buffered("i1"), 1);
  const std::string delivered = text(ok(run(store().load_snapshot("i1"))).get_task_result_bytes(tid("s")));
  const std::string kept = text(ok(run(store().consume_event("i1", "approved"))));
  EXPECT_EQ((std::set<std::string>{delivered, kept}), (std::set<std::string>{"one", "two"}));
}

// The version column is a 32-bit integer. A writer that locked the last
// version it can hold must fail whole, not wrap around to a negative
// version that would sort before every earlier one.
TEST_F(PgSignals, AWriterThatCannotAdvanceTheVersionChangesNothing) {
  struct Case {
    const char* id;
    std::function<void()> prepare;
    std::function<std::string()> write;  // the error text
  };
  const Case cases[] = {
      {"pause",
       [&] {
         stored_in_state("pause", "InProgress");
         ok(run(store().store_signal("pause", SignalKind::Pause, request("p"))));
       },
       [&] { return error_text(run(store().check_and_pause("pause"))); }},
      {"cancel",
       [&] {
         stored_in_state("cancel", "InProgress");
         ok(run(store().store_signal("cancel", SignalKind::Cancel, request("c"))));
       },
       [&] { return error_text(run(store().check_and_cancel("cancel", std::nullopt))); }},
      {"unpause", [&] { stored_in_state("unpause", "Paused"); },
       [&] { return error_text(run(store().unpause("unpause"))); }},
      {"event", [&] { waiting("event", "go", tid("d")); },
       [&] { return error_text(run(store().send_event("event", "go", b("x")))); }},
      {"result", [&] { stored_in_state("result", "InProgress"); },
       [&] { return error_text(run(store().save_task_result("result", tid("a"), b("x")))); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    c.prepare();
    sql("UPDATE tamzel_workflow_snapshot_history h SET version = 2147483647 FROM tamzel_workflow_snapshots s "
        "WHERE h.instance_id = $1 AND s.instance_id = $1 AND h.version = s.history_version",
        Params(c.id));
    sql("UPDATE tamzel_workflow_snapshots SET history_version = 2147483647 WHERE instance_id = $1", Params(c.id));
    const auto before = row(c.id);
    const auto requests_before = sql_int("SELECT count(*) FROM tamzel_workflow_signals WHERE instance_id = $1",
                                         Params(c.id));
    EXPECT_EQ(c.write(),
              "Backend error: history version of instance " + std::string(c.id) + " cannot advance past 2147483647");
    EXPECT_EQ(row(c.id), before);
    EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 AND version < 1",
                      Params(c.id)),
              0);
    EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_signals WHERE instance_id = $1", Params(c.id)),
              requests_before);
    EXPECT_EQ(buffered(c.id), 0);
  }
}

TEST_F(PgSignals, AConsumerPassesOverAnEventAnotherOneHolds) {
  for (const char* payload : {"first", "second"}) ok(run(store().send_event("i1", "go", b(payload))));
  sql("BEGIN");
  sql("SELECT id FROM tamzel_workflow_events ORDER BY id LIMIT 1 FOR UPDATE");
  EXPECT_EQ(text(ok(run(store().consume_event("i1", "go")))), "second");
  EXPECT_FALSE(ok(run(store().consume_event("i1", "go"))));  // the held one is not offered
  sql("ROLLBACK");
  EXPECT_EQ(text(ok(run(store().consume_event("i1", "go")))), "first");
}

// Taking a buffered event and saving the snapshot that records it are one
// transaction: a save that fails (here refused by a trigger, as a dying
// process would leave it) leaves the event buffered and still the oldest.
TEST_F(PgSignals, AnEventIsTakenOnlyTogetherWithTheSaveThatRecordsIt) {
  WorkflowSnapshot s = stored_in_state("i1", "InProgress");
  for (const char* payload : {"first", "second"}) ok(run(store().send_event("i1", "go", b(payload))));
  s.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, tid("b")}, kT0);
  save(s);
  const std::int64_t before = versions("i1");
  auto record = [&](const SharedBytes& payload) -> const WorkflowSnapshot& {
    s.mark_task_completed(tid("s"), payload, kT0);
    s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
    return s;
  };

  sql("CREATE FUNCTION tamzel_test_refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$ BEGIN RAISE EXCEPTION 'refused for the test'; END $$");
  sql("CREATE TRIGGER tamzel_test_refuse BEFORE INSERT ON tamzel_workflow_snapshot_history "
      "FOR EACH ROW EXECUTE FUNCTION tamzel_test_refuse()");
  EXPECT_FALSE(run(store().consume_event_and_save("i1", "go", record)).ok());
  sql("DROP TRIGGER tamzel_test_refuse ON tamzel_workflow_snapshot_history");
  sql("DROP FUNCTION tamzel_test_refuse()");
  EXPECT_EQ(buffered("i1"), 2);
  EXPECT_EQ(versions("i1"), before);

  s = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(text(ok(run(store().consume_event_and_save("i1", "go", record)))), "first");
  EXPECT_EQ(row("i1")[2], tid("b").to_hex());
  EXPECT_EQ(text(ok(run(store().load_task_result("i1", tid("s"))))), "first");
  EXPECT_EQ(buffered("i1"), 1);
  EXPECT_EQ(text(ok(run(store().consume_event("i1", "go")))), "second");
}

}  // namespace
}  // namespace tamzel::testing
