// What the PostgreSQL store writes for snapshots and task results: the
// instance's row, its history versions, the per-task rows and the outputs
// kept there, the task-ready notifications, and how loads rebuild the
// snapshot from them; deletes; and the row lock writers queue behind.
#include <gtest/gtest.h>

#include "postgres/snapshot_blob.hpp"
#include "postgres/wakeup/payload.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::Params;
using S = WorkflowSnapshotState;

constexpr std::string_view kRow = R"sql(
SELECT status, history_version::text, encode(current_task_id, 'hex'), completed_task_count::text, error,
       position_kind, delay_wake_at::text, task_priority::text, array_to_string(task_tags, ','),
       (completed_at IS NOT NULL)::text, trace_parent,
       (data_hash = (SELECT data_hash FROM tamzel_workflow_snapshot_history h
                     WHERE h.instance_id = s.instance_id AND h.version = s.history_version))::text
FROM tamzel_workflow_snapshots s WHERE instance_id = $1)sql";

using Row = std::vector<std::optional<std::string>>;
const std::nullopt_t null = std::nullopt;

std::string hex(std::string_view task) { return tid(task).to_hex(); }

class PgSnapshots : public PgStoreTest {
 protected:
  Row row(std::string_view id) { return sql_row(kRow, Params(id)); }
  // "status/current task hex or -" of each history version, in order.
  std::vector<std::string> history(std::string_view id) {
    auto rows =
        sql("SELECT version, status, coalesce(encode(current_task_id, 'hex'), '-') "
            "FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 ORDER BY version",
            Params(id));
    std::vector<std::string> out;
    for (int r = 0; r < rows.rows(); ++r) {
      out.push_back(std::to_string(*rows.get<std::int32_t>(r, 0)) + " " + *rows.get<std::string>(r, 1) + " " +
                    *rows.get<std::string>(r, 2));
    }
    return out;
  }
  // "task hex: status, output or -" for each task row, by task id.
  std::map<std::string, std::string> tasks(std::string_view id) {
    auto rows =
        sql("SELECT encode(task_id, 'hex'), status, coalesce(convert_from(output, 'UTF8'), '-'), "
            "coalesce(error, '-') FROM tamzel_workflow_tasks WHERE instance_id = $1",
            Params(id));
    std::map<std::string, std::string> out;
    for (int r = 0; r < rows.rows(); ++r) {
      out[*rows.get<std::string>(r, 0)] =
          *rows.get<std::string>(r, 1) + " " + *rows.get<std::string>(r, 2) + " " + *rows.get<std::string>(r, 3);
    }
    return out;
  }
  // The snapshot as stored in one history version (outputs emptied).
  WorkflowSnapshot version(std::string_view id, int v) {
    auto data =
        sql("SELECT data FROM tamzel_workflow_snapshot_history WHERE instance_id = $1 AND version = $2", Params(id, v))
            .get<Bytes>(0, 0);
    return ok(postgres::decode_snapshot(*data));
  }
  void age_completed_at(std::string_view id, std::string_view task) {
    sql("UPDATE tamzel_workflow_tasks SET completed_at = '2000-01-01Z' WHERE instance_id = $1 AND task_id = $2",
        Params(id, tid(task)));
  }
  bool completed_at_aged(std::string_view id, std::string_view task) {
    return sql_int(
               "SELECT count(*) FROM tamzel_workflow_tasks WHERE instance_id = $1 AND task_id = $2 "
               "AND completed_at = '2000-01-01Z'",
               Params(id, tid(task))) == 1;
  }
};

TEST_F(PgSnapshots, EachSaveOfARunningInstanceIsANewVersionThatAnnouncesItsTask) {
  listen_for_notifications();
  auto s = at_task("i1", "a");
  s.task_tags = {"gpu", "eu"};
  save(s);
  EXPECT_EQ(row("i1"),
            (Row{"InProgress", "1", hex("a"), "0", null, "AtTask", null, "3", "gpu,eu", "false", null, "true"}));
  EXPECT_EQ(history("i1"), std::vector<std::string>{"1 InProgress " + hex("a")});
  EXPECT_EQ(tasks("i1"), (std::map<std::string, std::string>{{hex("a"), "active - -"}}));
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_snapshots WHERE data IS NULL AND started_at IS NOT NULL"), 1);

  save(s);
  EXPECT_EQ(row("i1")[1], "2");
  EXPECT_EQ(history("i1").size(), 2u);
  EXPECT_EQ(tasks("i1"), (std::map<std::string, std::string>{{hex("a"), "active - -"}}));
  const auto payload = *postgres::wakeup::build_task_ready_payload(s);
  EXPECT_EQ(received_payloads(2), (std::vector<std::string>{payload, payload}));
}

TEST_F(PgSnapshots, TheOutputOfTheTaskCompletedLastIsWrittenOnceIntoItsTaskRow) {
  auto s = at_task("i1", "a");
  save(s);
  s.mark_task_completed(tid("a"), b("X"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
  ASSERT_TRUE(s.last_output_pending);
  save(s);
  EXPECT_FALSE(s.last_output_pending);
  EXPECT_EQ(text(s.get_task_result_bytes(tid("a"))), "X");  // the caller's copy keeps it
  EXPECT_EQ(tasks("i1"), (std::map<std::string, std::string>{{hex("a"), "completed X -"}, {hex("b"), "active - -"}}));
  // The version lists the task with its output emptied.
  EXPECT_EQ(text(version("i1", 2).get_task_result_bytes(tid("a"))), "");
  EXPECT_EQ(row("i1")[3], "1");

  // Once written, later saves leave the row alone, and so does a save that
  // carries the same output again.
  age_completed_at("i1", "a");
  save(s);
  EXPECT_TRUE(completed_at_aged("i1", "a"));
  s.mark_task_completed(tid("a"), b("X"), kT0);
  save(s);
  EXPECT_TRUE(completed_at_aged("i1", "a"));

  // The last task of a chain keeps the position on itself: its row ends
  // completed with the output, not active.
  s.mark_task_completed(tid("b"), b("Y"), kT0);
  save(s);
  EXPECT_EQ(tasks("i1")[hex("b")], "completed Y -");
}

TEST_F(PgSnapshots, ThroughTheStoreInterfaceTheCallersSnapshotIsReadOnly) {
  auto s = at_task("i1", "a");
  s.mark_task_completed(tid("a"), b("X"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
  const WorkflowSnapshot before = s;
  persistence::SnapshotStore& store_interface = store();
  ok(run(store_interface.save_snapshot(s)));
  EXPECT_EQ(s, before);  // the pending flag included
  EXPECT_EQ(tasks("i1")[hex("a")], "completed X -");
}

TEST_F(PgSnapshots, AFinishingSaveEndsTheActiveTaskRowsAndAnnouncesNothing) {
  listen_for_notifications();
  auto failed = at_task("f", "a");
  save(failed);
  failed.mark_failed("E", kT0);
  save(failed);
  EXPECT_EQ(row("f"), (Row{"Failed", "2", null, "0", "E", null, null, "3", "", "true", null, "true"}));
  EXPECT_EQ(tasks("f"), (std::map<std::string, std::string>{{hex("a"), "failed - E"}}));

  auto cancelled = stored_in_state("c", "Cancelled");
  EXPECT_EQ(row("c"), (Row{"Cancelled", "4", null, "2", null, null, null, "3", "", "true", null, "true"}));
  EXPECT_EQ(tasks("c")[hex("c")], "cancelled - -");
  EXPECT_EQ(tasks("c")[hex("a")], "completed out-a -");

  auto completed = stored_in_state("d", "Completed");
  EXPECT_EQ(tasks("d")[hex("c")], "completed - -");
  // Only the saves in progress at a task were announced: a's, then b's and
  // c's of each instance.
  EXPECT_EQ(received_payloads(7).size(), 1u + 3 + 3);
}

// A save over a finished instance writes nothing at all, its task rows
// included, and says so to a caller that asks; creating the id again finds
// it there.
TEST_F(PgSnapshots, AFinishedInstanceIsFrozenForLaterSaves) {
  stored_in_state("i1", "Completed");
  listen_for_notifications();
  const Row before = row("i1");
  const auto tasks_before = tasks("i1");
  auto late = at_task("i1", "z");
  late.mark_task_completed(tid("a"), b("rewritten"), kT0);
  late.update_position(ExecutionPosition::AtTask{tid("z")}, kT0);
  save(late);
  EXPECT_FALSE(ok(run(store().save_snapshot_unless_finished(late))));
  EXPECT_FALSE(ok(run(store().insert_snapshot_if_absent(late))));
  auto failed = late;
  failed.mark_failed("late failure", kT0);
  EXPECT_FALSE(ok(run(store().save_snapshot_unless_finished(failed))));

  EXPECT_EQ(row("i1"), before);
  EXPECT_EQ(history("i1").size(), 4u);
  EXPECT_EQ(tasks("i1"), tasks_before);
  EXPECT_TRUE(received_payloads(0).empty());
  EXPECT_TRUE(ok(run(store().load_snapshot("i1"))).state.is<S::Completed>());
  EXPECT_EQ(text(ok(run(store().load_task_result("i1", tid("a"))))), "out-a");

  // An instance in progress is written, and a new id created, as usual.
  auto fresh = at_task("i2", "a");
  EXPECT_TRUE(ok(run(store().insert_snapshot_if_absent(fresh))));
  EXPECT_FALSE(ok(run(store().insert_snapshot_if_absent(fresh))));
  EXPECT_TRUE(ok(run(store().save_snapshot_unless_finished(fresh))));
  EXPECT_EQ(history("i2").size(), 2u);
}

TEST_F(PgSnapshots, ParkedPositionsAndRoutingDataFillTheirColumns) {
  auto paused = at_task("paused", "a");
  paused.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(60), tid("b")}, kT0);
  paused.mark_paused(PauseRequest{"r", "p", kT0}, kT0);
  save(paused);
  EXPECT_EQ(row("paused")[0], "Paused");
  EXPECT_EQ(row("paused")[2], null);  // no current task
  EXPECT_EQ(row("paused")[5], "AtDelay");
  EXPECT_EQ(row("paused")[6], null);  // a paused delay does not wake

  auto forever = at_task("forever", "a");
  forever.update_position(ExecutionPosition::AtSignal{tid("s"), "approved", std::nullopt, std::nullopt}, kT0);
  save(forever);
  EXPECT_EQ(row("forever")[5], "AtSignal");
  EXPECT_EQ(row("forever")[6], null);

  auto timed = at_task("timed", "a");
  timed.update_position(ExecutionPosition::AtSignal{tid("s"), "approved", at(90), std::nullopt}, kT0);
  timed.task_priority = 1;
  timed.trace_parent = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01";
  save(timed);
  EXPECT_EQ(sql_text("SELECT (delay_wake_at = $2)::text FROM tamzel_workflow_snapshots WHERE instance_id = $1",
                     Params("timed", at(90))),
            "true");
  EXPECT_EQ(row("timed")[7], "1");
  EXPECT_EQ(row("timed")[10], timed.trace_parent);
}

TEST_F(PgSnapshots, AFailedSaveKeepsTheOutputPendingForTheNextOne) {
  auto s = at_task("i1", "a");
  save(s);
  // The next version is taken already, so the statement fails whole.
  sql("INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, data) VALUES ('i1', 2, 'x', '')");
  s.mark_task_completed(tid("a"), b("X"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
  auto failed = run(store().save_snapshot(s));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, BackendError::Kind::Backend);
  EXPECT_NE(failed.error().display().find("duplicate key"), std::string::npos) << failed.error().display();
  EXPECT_TRUE(s.last_output_pending);
  EXPECT_EQ(tasks("i1")[hex("a")], "active - -");
  EXPECT_EQ(row("i1")[1], "1");

  sql("DELETE FROM tamzel_workflow_snapshot_history WHERE instance_id = 'i1' AND version = 2");
  save(s);
  EXPECT_EQ(tasks("i1")[hex("a")], "completed X -");
}

TEST_F(PgSnapshots, AnnouncingNeverFailsASaveWhateverTheTagsOrTheIdTake) {
  listen_for_notifications();
  // 100 tags of 60 characters: the row keeps them all, the announcement
  // names the instance and its task without them.
  auto tagged = at_task("i1", "a");
  for (int i = 0; i < 100; ++i) tagged.task_tags.push_back(std::string(59, 'a' + i % 26) + std::to_string(i % 10));
  save(tagged);
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' AND task_tags = $1",
                    Params(tagged.task_tags)),
            1);
  const auto announced = received_payloads(1);
  ASSERT_EQ(announced.size(), 1u);
  auto hint = postgres::wakeup::decode_task_ready_payload(announced[0]);
  ASSERT_TRUE(hint.ok()) << hint.error();
  EXPECT_EQ((std::pair{hint->instance_id, hint->task_id}), (std::pair{std::string("i1"), tid("a")}));
  EXPECT_TRUE(hint->tags.empty());

  // An id too long to announce at all is saved and not announced.
  const std::string long_id(8000, 'x');
  save(at_task(long_id, "a"));
  EXPECT_EQ(row(long_id)[0], "InProgress");
  EXPECT_TRUE(received_payloads(0).empty());
}

TEST_F(PgSnapshots, LoadingPutsTheOutputsAndTheTraceParentBack) {
  auto s = at_task("i1", "a");
  s.trace_parent = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01";
  save(s);
  s.mark_task_completed(tid("a"), b("out-a"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
  save(s);
  s.mark_task_completed(tid("b"), b("out-b"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("c")}, kT0);
  save(s);

  auto loaded = ok(run(store().load_snapshot("i1")));
  EXPECT_FALSE(loaded.last_output_pending);
  s.last_output_pending = false;
  EXPECT_EQ(loaded, s);

  // The row is the only source of the trace parent, and a completed row
  // whose output is gone leaves its entry empty.
  sql("UPDATE tamzel_workflow_snapshots SET trace_parent = NULL");
  sql("UPDATE tamzel_workflow_tasks SET output = NULL WHERE task_id = $1", Params(tid("a")));
  loaded = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(loaded.trace_parent, std::nullopt);
  EXPECT_EQ(text(loaded.get_task_result_bytes(tid("a"))), "");
  EXPECT_EQ(text(loaded.get_task_result_bytes(tid("b"))), "out-b");
}

// A blob large enough to be compressed is stored with lz4, and one stored
// with pglz before the schema changed still loads.
TEST_F(PgSnapshots, LargeBlobsLoadWhicheverMethodCompressedThem) {
  auto s = at_task("i1", "t0");
  for (int i = 0; i < 60; ++i) {
    s.mark_task_completed(tid("t" + std::to_string(i)), b("out-" + std::to_string(i)), kT0);
    s.update_position(ExecutionPosition::AtTask{tid("t" + std::to_string(i + 1))}, kT0);
    save(s);
  }
  s.last_output_pending = false;
  const std::string compression =
      "SELECT coalesce(pg_column_compression(data), '-') FROM tamzel_workflow_snapshot_history "
      "WHERE instance_id = 'i1' ORDER BY version DESC LIMIT 1";
  EXPECT_EQ(sql_text(compression), "lz4");
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))), s);

  sql("ALTER TABLE tamzel_workflow_snapshot_history ALTER COLUMN data SET COMPRESSION pglz");
  save(s);
  sql("ALTER TABLE tamzel_workflow_snapshot_history ALTER COLUMN data SET COMPRESSION lz4");
  EXPECT_EQ(sql_text(compression), "pglz");
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))), s);
}

TEST_F(PgSnapshots, StoredDataThatCannotBeReadFailsTheLoadWithItsReason) {
  struct Case {
    const char* name;
    const char* tamper;
    std::string error;
  };
  const Case cases[] = {
      {"version without history", "UPDATE tamzel_workflow_snapshots SET history_version = 99",
       "Serialization error: history version 99 of instance i1 is missing"},
      {"blob without header", "UPDATE tamzel_workflow_snapshot_history SET data = '\\x7b7d'",
       "Serialization error: not a Tamzel 1.0+ snapshot (missing magic header)"},
      {"short task id", "UPDATE tamzel_workflow_tasks SET task_id = substring(task_id from 2)",
       "Serialization error: tamzel_workflow_tasks.task_id for instance i1 is 31 bytes (expected 32)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sql("DELETE FROM tamzel_workflow_snapshots");
    sql("DELETE FROM tamzel_workflow_snapshot_history");
    sql("DELETE FROM tamzel_workflow_tasks");
    stored_in_state("i1", "InProgress");
    sql(c.tamper);
    EXPECT_EQ(error_text(run(store().load_snapshot("i1"))), c.error);
  }
  // The mutation lock reads the outputs the same way.
  EXPECT_EQ(error_text(run(store().save_task_result("i1", tid("c"), b("x")))),
            "Serialization error: tamzel_workflow_tasks.task_id for instance i1 is 31 bytes (expected 32)");

  // And a missing version: the instance is there, not "not found".
  for (const char* table : {"tamzel_workflow_snapshots", "tamzel_workflow_snapshot_history", "tamzel_workflow_tasks"}) {
    sql(std::string("DELETE FROM ") + table);
  }
  stored_in_state("i1", "InProgress");
  sql("UPDATE tamzel_workflow_snapshots SET history_version = 99");
  EXPECT_EQ(error_text(run(store().unpause("i1"))),
            "Serialization error: history version 99 of instance i1 is missing");
}

TEST_F(PgSnapshots, DeleteRemovesTheInstanceFromEveryTableAndTheIdStartsOver) {
  auto s = stored_in_state("i1", "InProgress");
  ok(run(store().store_signal("i1", SignalKind::Pause, request("p"))));
  ok(run(store().send_event("i1", "go", b("x"))));
  ASSERT_TRUE(ok(run(store().claim_task("i1", tid("c"), "w1", std::nullopt))));
  stored_in_state("other", "InProgress");

  ok(run(store().delete_snapshot("i1")));
  for (const char* table : {"tamzel_workflow_snapshots", "tamzel_workflow_snapshot_history", "tamzel_workflow_tasks",
                            "tamzel_workflow_events", "tamzel_workflow_signals", "tamzel_workflow_claims"}) {
    EXPECT_EQ(sql_int(std::string("SELECT count(*) FROM ") + table + " WHERE instance_id = 'i1'"), 0) << table;
  }
  EXPECT_EQ(history("other").size(), 3u);

  save(s);
  EXPECT_EQ(history("i1"), std::vector<std::string>{"1 InProgress " + hex("c")});

  // Rows left without an instance go too, and the missing instance is
  // still reported.
  ok(run(store().send_event("ghost", "go", b("x"))));
  sql("INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id) VALUES ('ghost', '\\x00', 'w')");
  EXPECT_EQ(error_text(run(store().delete_snapshot("ghost"))), "Snapshot not found: ghost");
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = 'ghost'"), 0);
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = 'ghost'"), 0);
}

TEST_F(PgSnapshots, SavingATaskResultIsOneNewVersionWhateverTheState) {
  stored_in_state("i1", "InProgress");  // versions 1 to 3
  auto current = ok(run(store().load_snapshot("i1")));
  save(current);  // version 4
  ok(run(store().save_task_result("i1", tid("c"), b("out-c"))));
  EXPECT_EQ(row("i1")[1], "5");
  EXPECT_EQ(history("i1").back(), "5 InProgress " + hex("c"));
  EXPECT_TRUE(version("i1", 5).get_task_result(tid("c")));
  EXPECT_EQ(text(version("i1", 5).get_task_result_bytes(tid("c"))), "");
  EXPECT_EQ(tasks("i1")[hex("c")], "completed out-c -");
  EXPECT_EQ(row("i1")[3], "3");
  EXPECT_EQ(row("i1")[11], "true");

  // The same output again, while the task is still the one completed last,
  // changes nothing (a fork stores each branch's result a second time);
  // another output is a new version.
  age_completed_at("i1", "c");
  ok(run(store().save_task_result("i1", tid("c"), b("out-c"))));
  EXPECT_TRUE(completed_at_aged("i1", "c"));
  EXPECT_EQ(row("i1")[1], "5");
  ok(run(store().save_task_result("i1", tid("c"), b("other"))));
  EXPECT_EQ(row("i1")[1], "6");
  EXPECT_EQ(tasks("i1")[hex("c")], "completed other -");

  for (const char* state : {"Paused", "Completed"}) {
    SCOPED_TRACE(state);
    const std::string id = std::string("i-") + state;
    auto before = stored_in_state(id, state);
    ok(run(store().save_task_result(id, tid("z"), b("late"))));
    EXPECT_EQ(row(id)[1], "5");
    EXPECT_EQ(history(id).size(), 5u);
    EXPECT_EQ(tasks(id)[hex("z")], "completed late -");
    auto after = ok(run(store().load_snapshot(id)));
    EXPECT_EQ(after.state.name(), state);
    EXPECT_FALSE(after.get_task_result(tid("z")));
  }

  EXPECT_EQ(error_text(run(store().save_task_result("never", tid("a"), b("x")))), "Snapshot not found: never");
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_tasks WHERE instance_id = 'never'"), 0);
}

// Outputs saved together are one new version: one history row listing them
// all, one task row each.
TEST_F(PgSnapshots, TaskResultsSavedTogetherAreOneVersion) {
  stored_in_state("i1", "InProgress");  // versions 1 to 3
  ok(run(store().load_snapshot("i1")));
  ok(run(store().save_task_results("i1", {{tid("c"), b("out-c")}, {tid("d"), b("out-d")}})));
  EXPECT_EQ(row("i1")[1], "4");
  EXPECT_EQ(history("i1").size(), 4u);
  EXPECT_EQ(text(version("i1", 4).get_task_result_bytes(tid("c"))), "");
  EXPECT_EQ(text(version("i1", 4).get_task_result_bytes(tid("d"))), "");
  EXPECT_EQ(tasks("i1")[hex("c")], "completed out-c -");
  EXPECT_EQ(tasks("i1")[hex("d")], "completed out-d -");
  EXPECT_EQ(text(ok(run(store().load_snapshot("i1"))).get_last_task_output()), "out-d");

  // The same outputs again, the last still the task completed last, change
  // nothing; an empty list writes nothing either.
  ok(run(store().save_task_results("i1", {{tid("c"), b("out-c")}, {tid("d"), b("out-d")}})));
  ok(run(store().save_task_results("i1", {})));
  EXPECT_EQ(row("i1")[1], "4");
}

TEST_F(PgSnapshots, AFinishedRunAnswersFromItsLastVersionInProgress) {
  stored_in_state("i1", "Completed");
  // A row for a task the run never listed is not an answer.
  sql("INSERT INTO tamzel_workflow_tasks (instance_id, task_id, status, output) VALUES ('i1', $1, 'completed', 'z')",
      Params(tid("z")));
  EXPECT_EQ(text(ok(run(store().load_task_result("i1", tid("a"))))), "out-a");
  EXPECT_EQ(text(ok(run(store().load_task_result("i1", tid("z"))))), "<none>");
  auto last = ok(run(store().load_last_in_progress_snapshot("i1")));
  ASSERT_TRUE(last);
  EXPECT_EQ(text(last->get_last_task_output()), "out-b");

  // Finished on its first save: there is no version in progress to ask.
  auto at_once = at_task("at-once", "a");
  at_once.mark_failed("boom", kT0);
  save(at_once);
  EXPECT_EQ(text(ok(run(store().load_task_result("at-once", tid("a"))))), "<none>");
  EXPECT_FALSE(ok(run(store().load_last_in_progress_snapshot("at-once"))));
}

TEST_F(PgSnapshots, WritersOfOneInstanceQueueBehindItsRowLock) {
  stored_in_state("i1", "InProgress");
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto result = start(store().save_task_result("i1", tid("c"), b("out-c")));
  auto saved = start(store().save_snapshot(at_task("i1", "c")));
  until_waiting_at_locks(2);
  EXPECT_FALSE(*result);
  EXPECT_FALSE(*saved);
  // Reads do not wait.
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))).state.name(), "InProgress");
  sql("COMMIT");
  ok(std::move(finished(result)));
  ok(std::move(finished(saved)));
  // Each writer advanced the version the other committed: no gap, no clash.
  EXPECT_EQ(history("i1").size(), 5u);
  EXPECT_EQ(row("i1")[1], "5");
}

TEST_F(PgSnapshots, ATaskResultSavedWhileAnotherWriterMovesTheInstanceKeepsBothChanges) {
  stored_in_state("i1", "InProgress");  // versions 1 to 3
  auto moved = ok(run(store().load_snapshot("i1")));
  moved.mark_task_completed(tid("x"), b("out-x"), kT0);
  const auto encoded = postgres::encode_snapshot_blob(moved);
  sql("BEGIN");
  sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = 'i1' FOR UPDATE");
  auto result = start(store().save_task_result("i1", tid("c"), b("out-c")));
  until_waiting_at_locks();  // it has read version 3 and waits to write version 4
  EXPECT_FALSE(*result);
  // Another writer's version 4, committed while the save waits.
  sql("UPDATE tamzel_workflow_snapshots SET history_version = 4 WHERE instance_id = 'i1'");
  sql("INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, data, data_hash) "
      "VALUES ('i1', 4, 'InProgress', $1, $2)",
      Params(encoded.blob, Hash32(encoded.hash)));
  sql("INSERT INTO tamzel_workflow_tasks (instance_id, task_id, status, output) VALUES ('i1', $1, 'completed', 'out-x')",
      Params(tid("x")));
  sql("COMMIT");
  ok(std::move(finished(result)));
  EXPECT_EQ(history("i1").size(), 5u);
  const auto both = ok(run(store().load_snapshot("i1")));
  EXPECT_EQ(text(both.get_task_result_bytes(tid("x"))), "out-x");
  EXPECT_EQ(text(both.get_task_result_bytes(tid("c"))), "out-c");
}

// A task's output is written from the state the store read last, while the
// row still stands where it stood: the same version is not enough.
TEST_F(PgSnapshots, AnInstanceMadeAgainUpToTheSameVersionIsNotTakenForTheOneReadBefore) {
  stored_in_state("i1", "InProgress");  // versions 1 to 3, tasks a and b done
  ok(run(store().load_snapshot("i1")));
  auto other = connect();
  ok(run(other.delete_snapshot("i1")));
  auto again = at_task("i1", "x");
  ok(run(other.save_snapshot(again)));
  again.mark_task_completed(tid("x"), b("out-x"), kT0);
  again.update_position(ExecutionPosition::AtTask{tid("c")}, kT0);
  ok(run(other.save_snapshot(again)));
  ok(run(other.save_snapshot(again)));
  ASSERT_EQ(row("i1")[1], "3");

  ok(run(store().save_task_result("i1", tid("c"), b("out-c"))));
  const auto stored = ok(run(store().load_snapshot("i1")));
  EXPECT_FALSE(stored.get_task_result(tid("a")));
  EXPECT_EQ(text(stored.get_task_result_bytes(tid("x"))), "out-x");
  EXPECT_EQ(text(stored.get_task_result_bytes(tid("c"))), "out-c");
  EXPECT_EQ(row("i1")[1], "4");
}

// No operation holds one pooled connection while it waits for another
// (the listener's connection is not a pooled one), so a pool of one serves
// them all.
TEST_F(PgSnapshots, APoolOfOneConnectionServesEveryOperation) {
  postgres::PostgresOptions options;
  options.max_connections = 1;
  options.acquire_timeout = Duration::from_secs(5);
  auto one = connect(quick_listener(), options);
  auto s = at_task("i1", "a");
  ok(run(one.save_snapshot(s)));
  ok(run(one.save_task_result("i1", tid("a"), b("out-a"))));
  s = ok(run(one.load_snapshot("i1")));
  s.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, at(1), tid("s")}, kT0);
  ok(run(one.save_snapshot(s)));
  ASSERT_EQ(ok(run(one.find_available_tasks("w1", 1, Duration::from_secs(300), {}))).size(), 1u);
  s = ok(run(one.load_snapshot("i1")));
  s.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, std::nullopt}, kT0);
  ok(run(one.save_snapshot(s)));
  ok(run(one.store_signal("i1", SignalKind::Pause, request("p"))));
  EXPECT_TRUE(ok(run(one.check_and_pause("i1"))));
  ok(run(one.unpause("i1")));
  ok(run(one.send_event("i1", "go", b("done"))));
  EXPECT_EQ(text(ok(run(one.load_task_result("i1", tid("a"))))), "out-a");
  EXPECT_FALSE(ok(run(one.claim_task("i1", tid("s"), "w1", std::nullopt))));
  ok(run(one.delete_snapshot("i1")));
  EXPECT_EQ(one.pool()->size(), 1u);
}

}  // namespace
}  // namespace tamzel::testing
