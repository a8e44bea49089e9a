// The migration run against real databases: the schema it builds, its
// bookkeeping, its refusals, and starters racing on one database.
#include <gtest/gtest.h>

#include <thread>

#include "postgres/backend.hpp"
#include "postgres/migrations/runner.hpp"
#include "postgres/snapshot_blob.hpp"
#include "tests/postgres/pg_test_support.hpp"

namespace tamzel::postgres {
namespace {

// The key is checked against the formula for one name and two plain properties. 0xCBF43926 is
// 3421780262, and times the factor that is about 3.51e18. Even the largest CRC, 0xFFFFFFFF, times
// the factor stays near 4.41e18, below the int64 maximum of about 9.22e18, so the product never
// wraps.
TEST(MigrationLockKey, IsTheCrc32OfTheNameTimesAFixedFactor) {
  // 0xCBF43926 is the CRC-32 check value of "123456789".
  EXPECT_EQ(migration_lock_key("123456789"), std::int64_t{0xCBF43926} * 1026731422);
  // The CRC-32 of the empty string is 0, so the key is 0 too.
  EXPECT_EQ(migration_lock_key(""), 0);
  // Under the formula any nonzero CRC times the positive factor stays positive without wrapping.
  // Here the sign is checked only for this one name.
  EXPECT_GT(migration_lock_key("tamzel"), 0);
  // The same name must give the same key each time, since every starter has to lock on one value.
  EXPECT_EQ(migration_lock_key("tamzel"), migration_lock_key("tamzel"));
}

// Opens one connection per test in SetUp. Every helper drives its asynchronous operation to a
// result through rt_.run, so each test body reads as a plain sequence of steps.
class Migrations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cluster URL is set up by the ctest run, so running the binary on its own fails here with
    // a clear message.
    ASSERT_FALSE(testing::cluster_url().empty()) << "no cluster URL; run through ctest";
    // The tests below assume the database this names has no tamzel schema yet. AnEmptyDatabase...
    // relies on that directly.
    url_ = testing::fresh_database_url("mig");
    auto settings = ConnectSettings::from_url(url_);
    ASSERT_TRUE(settings.ok());
    // Opening the connection gets a 30-second deadline, so an unreachable cluster fails SetUp
    // instead of hanging.
    auto conn = rt_.run(Connection::open(*settings, deadline_after(Duration::from_secs(30))));
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    conn_ = std::move(*conn);
  }

  // Runs every schema version by default. Passing a prefix such as schema_versions().first(7)
  // stops after version 7, which is how tests build an older schema before running the rest.
  PgStatus migrate(std::span<const SchemaVersion> versions = schema_versions()) {
    return rt_.run(run_migrations(*conn_, versions));
  }
  // An ASSERT inside a void helper ends only the helper, not the test. The failure is still
  // recorded, so the test is reported failed.
  void sql(const std::string& script) {
    auto done = rt_.run(conn_->execute(script));
    ASSERT_TRUE(done.ok()) << done.error().display();
  }
  // Reads the first column of every row as optional text. A NULL, or a value that fails to read,
  // becomes "<null>". A failed query records a failure and yields an empty vector, so callers
  // comparing vectors see a mismatch instead of a crash.
  std::vector<std::string> column(const std::string& query) {
    auto rows = rt_.run(conn_->query(query));
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().display());
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (int r = 0; r < rows->rows(); ++r) {
      auto v = rows->get<std::optional<std::string>>(r, 0);
      out.push_back(v.ok() && *v ? **v : "<null>");
    }
    return out;
  }
  // Joins the recorded version numbers in ascending order, for example "1,2,3". A version recorded
  // twice would show as "1,1,2", so an exact comparison also catches duplicates.
  std::string recorded_versions() {
    std::string out;
    for (const auto& v : column("SELECT version::text FROM tamzel_schema_migrations m ORDER BY m.version")) {
      out += (out.empty() ? "" : ",") + v;
    }
    return out;
  }

  testing::TestRuntime rt_;
  std::string url_;
  std::unique_ptr<Connection> conn_;
};

TEST_F(Migrations, AnEmptyDatabaseGetsTheWholeSchemaAndEveryVersionRecorded) {
  ASSERT_TRUE(migrate().ok());

  auto rows = rt_.run(conn_->query(
      "SELECT version, description, success, checksum, execution_time FROM tamzel_schema_migrations "
      "ORDER BY version"));
  ASSERT_TRUE(rows.ok());
  const auto versions = schema_versions();
  ASSERT_EQ(rows->rows(), static_cast<int>(versions.size()));
  for (int r = 0; r < rows->rows(); ++r) {
    // Versions are numbered contiguously from 1, so row r holds version r + 1 and lines up with
    // versions[r].
    EXPECT_EQ(*rows->get<std::int64_t>(r, 0), r + 1);
    EXPECT_EQ(*rows->get<std::string>(r, 1), versions[r].description);
    EXPECT_TRUE(*rows->get<bool>(r, 2));
    // The stored checksum must equal migration_checksum over the version's exact SQL text. The
    // next check confirms the server's own digest agrees.
    const auto sum = migration_checksum(versions[r].sql);
    EXPECT_EQ(*rows->get<Bytes>(r, 3), Bytes(sum.begin(), sum.end())) << "version " << r + 1;
    // The execution time is only required to be non-negative, because a fast version can record 0.
    EXPECT_GE(*rows->get<std::int64_t>(r, 4), 0);
  }
  // The server computes the same SHA-384 over the text.
  EXPECT_EQ(column("SELECT (digest($q$" + std::string(versions[0].sql) +
                   "$q$, 'sha384') = checksum)::text FROM tamzel_schema_migrations WHERE version = 1"),
            std::vector<std::string>{"true"});

  // Exactly these six workflow tables, in name order. A table added or left behind by any version
  // breaks the comparison.
  EXPECT_EQ(column("SELECT tablename::text FROM pg_tables WHERE tablename LIKE 'tamzel_workflow_%' ORDER BY 1"),
            (std::vector<std::string>{"tamzel_workflow_claims", "tamzel_workflow_events", "tamzel_workflow_signals",
                                      "tamzel_workflow_snapshot_history", "tamzel_workflow_snapshots",
                                      "tamzel_workflow_tasks"}));
  EXPECT_EQ(column("SELECT viewname::text FROM pg_views WHERE viewname LIKE 'tamzel_%'"),
            std::vector<std::string>{"tamzel_workflow_snapshots_hex"});
  EXPECT_EQ(column("SELECT extname::text FROM pg_extension WHERE extname = 'pgcrypto'"),
            std::vector<std::string>{"pgcrypto"});
  EXPECT_EQ(column("SELECT proname::text || ' ' || provolatile::text FROM pg_proc WHERE proname LIKE 'tamzel_%' "
                   "ORDER BY 1"),
            (std::vector<std::string>{"tamzel_requests_pending v", "tamzel_snapshot_poll_columns v"}));
  // The index definitions are compared as the server prints them, partial predicates included. Any
  // change to a version's index shows up here as a text difference.
  EXPECT_EQ(column("SELECT indexname::text || ': ' || indexdef FROM pg_indexes "
                   "WHERE tablename = 'tamzel_workflow_snapshots' ORDER BY indexname"),
            (std::vector<std::string>{
                "idx_snapshots_due: CREATE INDEX idx_snapshots_due ON public.tamzel_workflow_snapshots USING btree "
                "(ready_at) WHERE ((position_kind = ANY (ARRAY['AtDelay'::text, 'AtSignal'::text])) OR "
                "(retry_at IS NOT NULL))",
                "idx_snapshots_join_hints: CREATE INDEX idx_snapshots_join_hints ON public.tamzel_workflow_snapshots "
                "USING btree (instance_id) WHERE join_hint_stale",
                "idx_snapshots_poll: CREATE INDEX idx_snapshots_poll ON public.tamzel_workflow_snapshots USING btree "
                "(poll_key, updated_at) WHERE (poll_key IS NOT NULL)",
                "idx_snapshots_poll_failed: CREATE INDEX idx_snapshots_poll_failed ON public.tamzel_workflow_snapshots "
                "USING btree (failed_worker, poll_key, updated_at) WHERE ((poll_key IS NOT NULL) AND "
                "(failed_worker IS NOT NULL))",
                "tamzel_workflow_snapshots_pkey: CREATE UNIQUE INDEX tamzel_workflow_snapshots_pkey ON "
                "public.tamzel_workflow_snapshots USING btree (instance_id)"}));
  // The snapshots table is stored with fillfactor 80, which leaves room on each page for updates.
  EXPECT_EQ(column("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE relname = 'tamzel_workflow_snapshots'"),
            std::vector<std::string>{"fillfactor=80"});
  // Columns are listed by ordinal position. Added columns are appended at the end, so the order
  // also reflects the order in which the versions added them.
  EXPECT_EQ(column("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) "
                   "FROM information_schema.columns WHERE table_name = 'tamzel_workflow_snapshots'"),
            std::vector<std::string>{
                "instance_id text, status text, definition_hash bytea, current_task_id bytea, completed_task_count "
                "integer, data bytea, error text, started_at timestamp with time zone, completed_at timestamp with "
                "time zone, updated_at timestamp with time zone, position_kind text, delay_wake_at timestamp with "
                "time zone, trace_parent text, task_priority smallint, task_tags ARRAY, history_version integer, "
                "data_hash bytea, retry_at timestamp with time zone, ready_at timestamp with time zone, poll_key "
                "timestamp with time zone, failed_worker text, claimed_version integer, claimed_until timestamp with "
                "time zone, payload_copies integer, join_hint_stale boolean, incarnation bigint"});
  // The test cluster's server is built with lz4, as Debian's is.
  EXPECT_EQ(column("SELECT attcompression::text FROM pg_attribute "
                   "WHERE attrelid = 'tamzel_workflow_snapshot_history'::regclass AND attname = 'data'"),
            std::vector<std::string>{"l"});
  // The claims table's only index is its primary key on instance_id alone, which allows one claim
  // per instance.
  EXPECT_EQ(column("SELECT indexdef FROM pg_indexes WHERE tablename = 'tamzel_workflow_claims'"),
            std::vector<std::string>{"CREATE UNIQUE INDEX tamzel_workflow_claims_pkey ON public.tamzel_workflow_claims "
                                     "USING btree (instance_id)"});
}

// If a second run rewrote any row, installed_on or execution_time would change. Equal output shows
// the second run only read and compared checksums.
TEST_F(Migrations, ASecondRunOnlyComparesChecksums) {
  ASSERT_TRUE(migrate().ok());
  const auto before = column("SELECT version || ' ' || installed_on || ' ' || execution_time FROM "
                             "tamzel_schema_migrations ORDER BY version");
  ASSERT_TRUE(migrate().ok());
  EXPECT_EQ(column("SELECT version || ' ' || installed_on || ' ' || execution_time FROM tamzel_schema_migrations "
                   "ORDER BY version"),
            before);
}

// A run over a database that is up to date changes nothing, so it does not
// wait for the lock another starter holds; a run with anything to look
// into still does. The lock wait is bounded here, so that a run that waits
// fails instead of hanging.
TEST_F(Migrations, OnlyARunWithSomethingToDoWaitsForTheLock) {
  // Brings the database up to date before the lock is taken, so the first run below has nothing to
  // do.
  ASSERT_TRUE(migrate().ok());
  auto settings = ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  auto other = rt_.run(Connection::open(*settings, deadline_after(Duration::from_secs(30))));
  ASSERT_TRUE(other.ok()) << other.error().display();
  // The lock key is computed from the database's name, the same input the runner's key is expected
  // to use.
  auto name = column("SELECT current_database()");
  ASSERT_EQ(name.size(), 1u);
  // This is a session-level advisory lock taken on the second connection. It stays held until that
  // connection unlocks it or closes.
  auto held = rt_.run((*other)->query("SELECT pg_advisory_lock($1)", Params(migration_lock_key(name[0]))));
  ASSERT_TRUE(held.ok()) << held.error().display();
  // The lock wait is limited on the connection that runs the migrations, so a run that waits fails
  // after one second.
  sql("SET lock_timeout = '1s'");

  // The database is up to date, so this run succeeds even though the lock is held elsewhere.
  auto current = migrate();
  EXPECT_TRUE(current.ok()) << current.error().display();
  // The altered checksum gives the next run something to examine. That run has to wait for the
  // lock, so it times out before it can report the mismatch.
  sql("UPDATE tamzel_schema_migrations SET checksum = '\\x00' WHERE version = 3");
  auto waited = migrate();
  ASSERT_FALSE(waited.ok());
  EXPECT_NE(waited.error().display().find("lock timeout"), std::string::npos) << waited.error().display();
}

TEST_F(Migrations, RecordsThatDoNotMatchThisBuildStopTheRunNamingTheVersion) {
  struct Case {
    const char* tamper;
    const char* description;
  };
  // In the third case both 4 and 6 are marked unsuccessful, but only 4 is named. The run stops at
  // the first bad record in version order.
  const Case cases[] = {
      {"UPDATE tamzel_schema_migrations SET checksum = '\\x00' WHERE version = 3",
       "migration 3 was previously applied but has been modified"},
      {"INSERT INTO tamzel_schema_migrations (version, description, success, checksum, execution_time) "
       "VALUES (99, 'from the future', TRUE, '\\x00', 1)",
       "migration 99 was previously applied but is unknown to this build (a newer build wrote it)"},
      {"UPDATE tamzel_schema_migrations SET success = FALSE WHERE version IN (4, 6)",
       "migration 4 was partially applied; fix the database and remove its row from tamzel_schema_migrations "
       "before starting again"},
  };
  ASSERT_TRUE(migrate().ok());
  for (const Case& c : cases) {
    // The tampering happens inside an open transaction on the same connection the run uses.
    // ROLLBACK then undoes it, and the next case starts from correct records.
    sql("BEGIN");
    sql(c.tamper);
    auto refused = migrate();
    ASSERT_FALSE(refused.ok()) << c.tamper;
    EXPECT_EQ(refused.error().display(), std::string("migration failed: ") + c.description);
    // A refused run keeps its session lock until the connection goes; undo
    // the tampering and release it for the next case.
    sql("ROLLBACK");
    sql("SELECT pg_advisory_unlock_all()");
  }
}

TEST_F(Migrations, NotGettingAConnectionFromThePoolFailsTheRun) {
  auto settings = ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  PoolConfig config;
  config.settings = std::move(*settings);
  auto pool = rt_.run(Pool::connect(std::move(config)));
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  (*pool)->close();
  // Calls the overload that takes a pool. It must get a connection before doing anything, so the
  // closed pool fails the run at once.
  auto failed = rt_.run(run_migrations(**pool));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "migration failed: attempted to acquire a connection on a closed pool");
  // No bookkeeping table exists afterwards, which shows nothing reached the database.
  EXPECT_EQ(column("SELECT count(*)::text FROM pg_tables WHERE tablename = 'tamzel_schema_migrations'"),
            std::vector<std::string>{"0"});
}

TEST_F(Migrations, AFailingVersionIsRolledBackWholeAndEarlierVersionsStay) {
  // Builds the schema up to version 7 only, so the insert below can use version 7's claims table.
  ASSERT_TRUE(migrate(schema_versions().first(7)).ok());
  // Two claims on one instance cannot survive version 8's one-claim key.
  sql("INSERT INTO tamzel_task_claims (instance_id, task_id, worker_id) VALUES ('i', 'a', 'w'), ('i', 'b', 'w')");
  // Continues from version 8, which cannot build its unique index over the duplicate claims.
  auto failed = migrate();
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 is a prefix check. The server's full message continues past the quoted
  // part.
  EXPECT_EQ(failed.error().display().rfind("migration failed: while executing migration 8 (performance optim): "
                                           "error returned from database: could not create unique index",
                                           0),
            0u)
      << failed.error().display();
  // Versions 1 to 7 are still recorded and version 8 is absent, so a later run will try version 8
  // again.
  EXPECT_EQ(recorded_versions(), "1,2,3,4,5,6,7");
  // The old claims table is still there, so version 8's table changes were undone along with its
  // index.
  EXPECT_EQ(column("SELECT count(*)::text FROM pg_tables WHERE tablename = 'tamzel_task_claims'"),
            std::vector<std::string>{"1"});
  // The count spans every table: no history_version column was left behind by the failed run.
  EXPECT_EQ(column("SELECT count(*)::text FROM information_schema.columns WHERE column_name = 'history_version'"),
            std::vector<std::string>{"0"});
}

TEST_F(Migrations, AnAlreadyPartialTagIndexIsLeftAsItIs) {
  // Builds the schema up to version 8, which creates idx_tamzel_task_tags without a predicate.
  ASSERT_TRUE(migrate(schema_versions().first(8)).ok());
  // The partial index is built before the old one is dropped and then takes over its name. This
  // leaves a partial index where version 9 expects to find one.
  sql("CREATE INDEX tags_prepared ON tamzel_workflow_snapshots USING GIN (task_tags) WHERE status <> 'Failed';"
      "DROP INDEX idx_tamzel_task_tags;"
      "ALTER INDEX tags_prepared RENAME TO idx_tamzel_task_tags");
  // Version 9 meets an index that already has the name and is already partial, and it must leave
  // it as it is.
  ASSERT_TRUE(migrate(schema_versions().first(9)).ok());
  EXPECT_EQ(column("SELECT indexdef FROM pg_indexes WHERE indexname = 'idx_tamzel_task_tags'"),
            std::vector<std::string>{"CREATE INDEX idx_tamzel_task_tags ON public.tamzel_workflow_snapshots USING gin "
                                     "(task_tags) WHERE (status <> 'Failed'::text)"});
  EXPECT_EQ(recorded_versions(), "1,2,3,4,5,6,7,8,9");
}

TEST_F(Migrations, RowsInFlightGetTheirPollingKeyAndLaterWritesKeepItCurrent) {
  // Stops after version 9 so the rows below are stored before the polling columns are filled in.
  ASSERT_TRUE(migrate(schema_versions().first(9)).ok());
  sql("INSERT INTO tamzel_workflow_snapshots (instance_id, status, position_kind, delay_wake_at, task_priority, "
      "updated_at) VALUES "
      "('task', 'InProgress', 'AtTask', NULL, 2, '2030-01-01 00:00:00+00'), "
      "('delay', 'InProgress', 'AtDelay', '2030-01-02 00:00:00+00', 3, '2030-01-01 00:00:00+00'), "
      "('waiting', 'InProgress', 'AtSignal', NULL, 3, '2030-01-01 00:00:00+00'), "
      "('done', 'Completed', NULL, NULL, 3, '2030-01-01 00:00:00+00')");
  // Runs the remaining versions. They fill ready_at and poll_key for the rows already stored.
  ASSERT_TRUE(migrate().ok());
  // Prints each row as "id ready poll" in UTC, with '-' for NULL. For example, 'task' has priority
  // 2 and is ready at 01-01 00:00, so its key is 00:00 + 2 × 5 min = 00:10. 'delay' has priority 3
  // and is ready at its wake time 01-02 00:00, giving 00:15. Neither the signal wait nor the
  // finished row gets a key.
  const std::string keys =
      "SELECT instance_id || ' ' || coalesce(to_char(ready_at AT TIME ZONE 'UTC', 'MM-DD HH24:MI'), '-') || ' ' || "
      "coalesce(to_char(poll_key AT TIME ZONE 'UTC', 'MM-DD HH24:MI'), '-') FROM tamzel_workflow_snapshots "
      "ORDER BY instance_id";
  // The key is the ready time plus five minutes per priority step.
  EXPECT_EQ(column(keys), (std::vector<std::string>{"delay 01-02 00:00 01-02 00:15", "done - -",
                                                    "task 01-01 00:00 01-01 00:10", "waiting - -"}));
  // A retry time later than the update is when the task is ready again;
  // leaving the task, or the run, takes the row out of the index.
  sql("UPDATE tamzel_workflow_snapshots SET retry_at = '2030-01-01 01:00:00+00' WHERE instance_id = 'task';"
      "UPDATE tamzel_workflow_snapshots SET status = 'Paused' WHERE instance_id = 'delay'");
  // The retry moves 'task' to be ready at 01:00, and priority 2 puts its key at 01:10. Pausing
  // 'delay' clears both of its times.
  EXPECT_EQ(column(keys), (std::vector<std::string>{"delay - -", "done - -", "task 01-01 01:00 01-01 01:10",
                                                    "waiting - -"}));
}

// A run stored at a fork's join before version 18 named no current task,
// and no poll offered it: the version reads the join's task from the stored
// blob, and the row stands ready at it as a row at a task does.
TEST_F(Migrations, RowsStoredAtAJoinGetTheJoinsTaskAndStandReady) {
  // Stops after version 17, so the rows below are stored the way a join was stored before version
  // 18.
  ASSERT_TRUE(migrate(schema_versions().first(17)).ok());
  // Builds a run standing at the join of task c, after its branch b has completed.
  auto joined = WorkflowSnapshot::with_initial_input("joined", DefinitionHash(Hash32(crypto::sha256("def"))),
                                                     share(Bytes{'1'}));
  joined.mark_task_completed(TaskId::from("b"), share(Bytes{'2'}));
  joined.update_position(
      ExecutionPosition::AtJoin{TaskId::from("c"), {{"b", TaskResult{TaskId::from("b"), share(Bytes{'2'})}}}});
  auto paused = joined;
  paused.instance_id = "paused";
  paused.mark_paused(PauseRequest::make(std::nullopt, std::nullopt));
  for (const WorkflowSnapshot* s : {&joined, &paused}) {
    // The encoded blob is written as a hex bytea literal of the form '\x..'. Each byte becomes two
    // digits, high nibble first.
    const Bytes blob = encode_snapshot(*s);
    std::string data = "'\\x";
    for (const std::uint8_t byte : blob) {
      data += "0123456789abcdef"[byte >> 4];
      data += "0123456789abcdef"[byte & 15];
    }
    data += "'::bytea";
    // Each snapshot row names no current task. Its history row at version 1 holds the blob, which
    // is where version 18 reads the join's task from.
    sql("INSERT INTO tamzel_workflow_snapshots (instance_id, status, position_kind, history_version, updated_at) "
        "VALUES ('" + s->instance_id + "', '" + std::string(s->state.name()) +
        "', 'AtJoin', 1, '2030-01-01 00:00:00+00');"
        "INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, data) VALUES ('" +
        s->instance_id + "', 1, '" + std::string(s->state.name()) + "', " + data + ")");
  }
  const std::string rows =
      "SELECT instance_id || ' ' || coalesce(encode(current_task_id, 'hex'), '-') || ' ' || "
      "coalesce(to_char(ready_at AT TIME ZONE 'UTC', 'MM-DD HH24:MI'), '-') FROM tamzel_workflow_snapshots "
      "ORDER BY instance_id";
  // Before version 18, neither row names a task or is ready.
  EXPECT_EQ(column(rows), (std::vector<std::string>{"joined - -", "paused - -"}));
  ASSERT_TRUE(migrate(schema_versions().first(18)).ok());
  // A paused row gets its task when it is unpaused, which writes the row anew.
  EXPECT_EQ(column(rows),
            (std::vector<std::string>{"joined " + TaskId::from("c").to_hex() + " 01-01 00:00", "paused - -"}));
}

// Rows stored at a join before version 19 may carry a branch task's tags
// and priority, which only a worker of their definition can set right: the
// version marks every run standing at a join, and a marked row is ready for
// no worker. A write keeps the mark while the run stands at that join (a
// pause, an unpause, a retry's save may carry the stale tags again) and
// ends it once the run moves on or ends.
TEST_F(Migrations, RunsStoredAtAJoinAreMarkedAndStandAsideUntilTheyLeaveIt) {
  // Stops after version 18, so the rows below are stored as they were before version 19 marked
  // joins.
  ASSERT_TRUE(migrate(schema_versions().first(18)).ok());
  struct Case {
    const char* what;
    const char* status;         // as stored before version 19
    const char* position_kind;  // likewise
    const char* task;           // the current task's id text, "" for none
    const char* write;          // a later write's SET list, "" for none
    bool marked;                // after the write
    bool ready;
  };
  const Case cases[] = {
      {"in progress at a join", "InProgress", "AtJoin", "j", "", true, false},
      {"paused at a join", "Paused", "AtJoin", "", "", true, false},
      {"at a task", "InProgress", "AtTask", "a", "", false, true},
      {"finished", "Completed", "", "", "", false, false},
      {"a retry's save at the join", "InProgress", "AtJoin", "j", "updated_at = now(), retry_at = now()", true, false},
      {"paused there", "InProgress", "AtJoin", "j", "status = 'Paused', current_task_id = NULL", true, false},
      {"unpaused there", "Paused", "AtJoin", "",
       "status = 'InProgress', current_task_id = sha256('j'), updated_at = now()", true, false},
      {"moved on to a task", "InProgress", "AtJoin", "j",
       "position_kind = 'AtTask', current_task_id = sha256('c'), updated_at = now()", false, true},
      {"moved on to another join", "InProgress", "AtJoin", "j",
       "current_task_id = sha256('k'), updated_at = now()", false, true},
      {"cancelled", "InProgress", "AtJoin", "j", "status = 'Cancelled', current_task_id = NULL", false, false},
  };
  // Each case is stored as "case<i>". An empty position kind becomes NULL through NULLIF, an empty
  // task becomes NULL, and any other task id is stored as sha256 of its text.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    sql(std::string("INSERT INTO tamzel_workflow_snapshots (instance_id, status, position_kind, current_task_id) "
                    "VALUES ('case") + std::to_string(i) + "', '" + c.status + "', NULLIF('" + c.position_kind +
        "', ''), " + (*c.task ? "sha256('" + std::string(c.task) + "')" : std::string("NULL")) + ")");
  }
  // Runs the remaining versions. Each write in the cases happens only after this run.
  ASSERT_TRUE(migrate().ok());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string id = "'case" + std::to_string(i) + "'";
    if (*c.write) sql(std::string("UPDATE tamzel_workflow_snapshots SET ") + c.write + " WHERE instance_id = " + id);
    // Prints "marked ready" as two booleans, read after the case's write if it has one.
    EXPECT_EQ(column("SELECT join_hint_stale || ' ' || (ready_at IS NOT NULL) FROM tamzel_workflow_snapshots "
                     "WHERE instance_id = " + id),
              std::vector<std::string>{std::string(c.marked ? "true" : "false") + " " + (c.ready ? "true" : "false")})
        << c.what;
  }
}

// Two starters connect to one database at once. Each must either run the migrations or find them
// done, with no error and no version applied twice.
TEST_F(Migrations, TwoBackendsStartingTogetherMigrateOnce) {
  std::vector<std::string> outcomes(2);
  std::vector<std::thread> starters;
  for (int i = 0; i < 2; ++i) {
    // Each thread has its own runtime and writes only its own slot in outcomes, so the vector
    // needs no lock.
    starters.emplace_back([&, i] {
      testing::TestRuntime rt;
      auto backend = rt.run(PostgresBackend::connect_with_options(url_, {}));
      outcomes[i] = backend.ok() ? "ok" : backend.error().display();
    });
  }
  for (auto& t : starters) t.join();
  // Both starters must report success, including the one that finds the work already done by the
  // other.
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", "ok"}));
  // Each of the twenty versions is recorded exactly once. A version applied by both starters would
  // appear twice in the list.
  EXPECT_EQ(recorded_versions(), "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20");
}

}  // namespace
}  // namespace tamzel::postgres
