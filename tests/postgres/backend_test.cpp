// Starting a backend: options, the session timeouts' conversion, the version
// check, the error mapping, and a start-up against a real server.
#include <gtest/gtest.h>

#include <cstdint>

#include "postgres/backend.hpp"
#include "postgres/client/answer_watch.hpp"
#include "postgres/error.hpp"
#include "postgres/migrations/versions.hpp"
#include "postgres/version.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/postgres/pg_test_support.hpp"

namespace tamzel::postgres {
namespace {

using log::testing::test_log;

TEST(PostgresOptions, AbsentOptionsKeepThePoolDefaultsAndInstallNoHook) {
  // An all-empty options value leaves every pool setting at its default: 10 connections at most,
  // none kept open, 30 s to acquire, 600 s idle, 1800 s lifetime.
  const PoolConfig config = pool_config(ConnectSettings(), PostgresOptions{});
  EXPECT_EQ(config.max_connections, 10u);
  EXPECT_EQ(config.min_connections, 0u);
  EXPECT_EQ(config.acquire_timeout, Duration::from_secs(30));
  EXPECT_EQ(config.idle_timeout, Duration::from_secs(600));
  EXPECT_EQ(config.max_lifetime, Duration::from_secs(1800));
  // With no session timeout asked for, no per-connection hook is installed.
  EXPECT_FALSE(config.on_connect);

  PostgresOptions options;
  options.max_connections = 3;
  options.min_connections = 1;
  options.acquire_timeout = Duration::from_secs(2);
  options.idle_timeout = Duration::from_secs(5);
  options.max_lifetime = Duration::from_secs(7);
  // Setting only this session timeout is enough to install the hook that applies session settings
  // on each new connection.
  options.idle_in_transaction_session_timeout = Duration::from_secs(1);
  const PoolConfig given = pool_config(ConnectSettings(), options);
  EXPECT_EQ(given.max_connections, 3u);
  EXPECT_EQ(given.min_connections, 1u);
  EXPECT_EQ(given.acquire_timeout, Duration::from_secs(2));
  EXPECT_EQ(given.idle_timeout, Duration::from_secs(5));
  EXPECT_EQ(given.max_lifetime, Duration::from_secs(7));
  EXPECT_TRUE(given.on_connect);
}

TEST(PostgresOptions, SessionTimeoutsAreWholeMillisecondsBetweenOneAndTheSettingsLimit) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration(), "1"},
      {Duration(0, 400'000), "1"},
      {Duration(0, 1'999'999), "1"},
      {Duration(1, 500'000'000), "1500"},
      {Duration::from_secs(2'147'483), "2147483000"},
      {Duration::from_secs(3'000'000), "2147483647"},
      {Duration::max(), "2147483647"},
  };
  // The value is floored to whole milliseconds but never below 1, so zero or 1.999999 ms gives "1"
  // and 1.5 s gives "1500"; above 2,147,483,647 ms, the largest signed 32-bit value, it is capped
  // there.
  for (const auto& [d, text] : cases) EXPECT_EQ(session_timeout_millis(d), text) << d.debug_text();
}

TEST(PostgresOptions, AnAnswerIsAwaitedForTheStatementTimeoutPlusAMarginOrAMinuteWithoutOne) {
  // The server is asked about a silent statement after the answer bound; a
  // statement it has executed past the statement timeout plus the margin is
  // given up, and without a statement timeout none is.
  struct Case {
    std::optional<Duration> statement;
    Duration answer;
    std::optional<Duration> longest_run;
  };
  // Without a statement timeout the answer bound is 60 s and no run is too long; with one, both
  // are the timeout plus a 5 s margin (0 gives 5 s, 1.5 s gives 6.5 s), saturating at
  // Duration::max().
  const Case cases[] = {
      {std::nullopt, Duration::from_secs(60), std::nullopt},
      {Duration(), Duration::from_secs(5), Duration::from_secs(5)},
      {Duration(1, 500'000'000), Duration(6, 500'000'000), Duration(6, 500'000'000)},
      {Duration::max(), Duration::max(), Duration::max()},
  };
  for (const auto& c : cases) {
    PostgresOptions options;
    options.statement_timeout = c.statement;
    const PoolConfig config = pool_config(ConnectSettings(), options);
    EXPECT_EQ(config.answer_timeout, c.answer) << (c.statement ? c.statement->debug_text() : "none");
    EXPECT_EQ(config.longest_run, c.longest_run) << (c.statement ? c.statement->debug_text() : "none");
  }
}

TEST(PostgresOptions, AStatementShownExecutingIsWaitedForTheAnswerBoundPlusTwoSecondsForEachWholeMegabyteItCarries) {
  // A stopped server process shows its statement executing for ever: only
  // what the statement carries buys it silence past the answer bound.
  struct Case {
    std::optional<Duration> statement;
    std::size_t carried;
    Duration limit;
  };
  // Only whole megabytes of 1,000,000 bytes count, 2 s each: 999,999 bytes add nothing, 1,999,999
  // add 2 s, and 1,040,000,000 bytes add 2,080 s to the 60 s bound, giving 2,140 s; with a 1.5 s
  // statement timeout the bound is 6.5 s, plus 4 s for 2,500,000 bytes.
  const Case cases[] = {
      {std::nullopt, 0, Duration::from_secs(60)},
      {std::nullopt, 999'999, Duration::from_secs(60)},
      {std::nullopt, 1'000'000, Duration::from_secs(62)},
      {std::nullopt, 1'999'999, Duration::from_secs(62)},
      // A 260 MB input written out in a snapshot.
      {std::nullopt, 1'040'000'000, Duration::from_secs(2'140)},
      {Duration(1, 500'000'000), 2'500'000, Duration(10, 500'000'000)},
      {Duration::max(), SIZE_MAX, Duration::max()},
  };
  for (const auto& c : cases) {
    PostgresOptions options;
    options.statement_timeout = c.statement;
    const PoolConfig config = pool_config(ConnectSettings(), options);
    EXPECT_EQ(executing_silence_limit(config.answer_timeout, c.carried), c.limit)
        << (c.statement ? c.statement->debug_text() : "none") << ", " << c.carried << " bytes";
  }
}

TEST(VersionCheck, ServersOlderThanThirteenAndUnreadableVersionsAreRefused) {
  test_log().clear();
  struct Case {
    const char* text;
    std::optional<std::string> error;  // the display text, none when accepted
  };
  // The text must parse as an unsigned 32-bit number, so a leading "+" is accepted while "-",
  // letters, an empty text or 4294967296 are refused; the major version is the number divided by
  // 10,000, so 120022 is 12 and 90624 is 9, both below the minimum of 13.
  const Case cases[] = {
      {"130000", std::nullopt},
      {"+150004", std::nullopt},
      {"4294967295", std::nullopt},
      {"120022", "Backend error: PostgreSQL 12 is not supported (minimum: 13)"},
      {"90624", "Backend error: PostgreSQL 9 is not supported (minimum: 13)"},
      {"", "Backend error: failed to parse server_version_num '': cannot parse integer from empty string"},
      {"15beta1", "Backend error: failed to parse server_version_num '15beta1': invalid digit found in string"},
      {"-130000", "Backend error: failed to parse server_version_num '-130000': invalid digit found in string"},
      {"4294967296",
       "Backend error: failed to parse server_version_num '4294967296': number too large to fit in target type"},
  };
  for (const Case& c : cases) {
    const auto checked = check_version_text(c.text);
    EXPECT_EQ(checked.ok(), !c.error) << c.text;
    if (!checked.ok() && c.error) {
      EXPECT_EQ(checked.error().display(), *c.error) << c.text;
    }
  }
  // The version read is announced before it is compared.
  const auto events = test_log().recorder->events("connected to PostgreSQL 12");
  // The log was cleared at the start, so exactly one event names version 12, the one written for
  // the "120022" case before it was refused.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "tamzel_postgres::backend");
  EXPECT_EQ(events[0].fields, std::vector<std::string>{"pg_version=12"});
}

TEST(ErrorMapping, AMissingRowIsNotFoundAndEverythingElseABackendError) {
  // Only a query that expected a row and got none maps to "Snapshot not found"; server errors,
  // pool closure and migration failures all become Backend errors with their own text.
  EXPECT_EQ(to_backend_error(PgError::row_not_found()).display(),
            "Snapshot not found: no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(to_backend_error(PgError::server("deadlock detected", "40P01")).display(),
            "Backend error: error returned from database: deadlock detected");
  EXPECT_EQ(to_backend_error(PgError::pool_closed()).kind, BackendError::Kind::Backend);
  EXPECT_EQ(to_backend_error(PgError::migration("migration 3 was previously applied but has been modified"))
                .display(),
            "Backend error: migration failed: migration 3 was previously applied but has been modified");
}

// Whether a server error is the storage's fault (tried again, an instance
// never set aside for it) or a refusal of the instance's own data (the same
// at every attempt), by its SQLSTATE, and where one code covers both, by the
// server's source fields (as PostgreSQL 15 reports them); the text is a
// Backend error's either way. What the table does not name is the storage's.
TEST(ErrorMapping, AServerErrorIsTheStoragesOrTheInstancesByItsSqlstateAndSource) {
  struct Case {
    const char* sqlstate;
    const char* what;
    bool storage;
    // File and function default to empty, so most cases are decided by SQLSTATE alone; only the
    // shared codes 54000 and 42501 also give the server's source fields.
    const char* file = "";
    const char* function = "";
    bool announcement = false;
  };
  const Case cases[] = {
      {"08006", "connection failure", true},
      {"08003", "connection does not exist", true},
      {"57014", "query canceled (a statement timeout)", true},
      {"57P01", "admin shutdown", true},
      {"57P02", "crash shutdown", true},
      {"57P03", "cannot connect now", true},
      {"57P05", "idle session timeout", true},
      {"40001", "serialization failure", true},
      {"40P01", "deadlock detected", true},
      {"55P03", "lock not available", true},
      {"25006", "read-only SQL transaction", true},
      {"53100", "disk full", true},
      {"53200", "out of memory", true},
      {"53300", "too many connections", true},
      {"", "no SQLSTATE at all", true},
      {"XX000", "internal error", true},
      {"42P01", "undefined table", true},
      {"42601", "syntax error", true},
      {"0A000", "feature not supported", true},
      {"P00", "a code cut short", true},
      {"22001", "string data right truncation", false},
      {"22P02", "invalid text representation", false},
      {"23505", "unique violation", false},
      {"23514", "check violation", false},
      {"54001", "statement too complex", false},
      {"54000", "program limit exceeded (an index row too large)", false, "indextuple.c", "index_form_tuple_context"},
      {"54000", "a full NOTIFY queue at the commit of a notifying transaction", true, "async.c", "PreCommit_Notify",
       true},
      {"54000", "program limit exceeded, its source not reported", true},
      {"P0001", "raise exception (a trigger's RAISE EXCEPTION)", false, "pl_exec.c", "exec_stmt_raise"},
      {"P0004", "assert failure", false},
      {"42501", "a row-level security policy's check", false, "execMain.c", "ExecWithCheckOptions"},
      {"42501", "permission denied for a table (a privilege revoked for now)", true, "aclchk.c", "aclcheck_error"},
      {"42501", "permission denied to set a role", true, "guc.c", "call_string_check_hook"},
      {"42501", "insufficient privilege, its source not reported", true},
  };
  // Each case builds a server error with the text "refused", so the displayed message must not
  // change with the SQLSTATE, only the two flags may.
  for (const Case& c : cases) {
    const BackendError mapped = to_backend_error(PgError::server("refused", c.sqlstate, c.file, c.function));
    EXPECT_EQ(mapped.storage_failed(), c.storage) << c.sqlstate << " " << c.what;
    EXPECT_EQ(mapped.announcement_refused, c.announcement) << c.sqlstate << " " << c.what;
    EXPECT_EQ(mapped.display(), "Backend error: error returned from database: refused") << c.sqlstate;
  }
  // Failures that never reached an answer from the server are the storage's.
  for (const PgError& lost : {PgError::io("connection to the server was lost"), PgError::connect("refused"),
                              PgError::pool_timeout(), PgError::pool_closed()}) {
    // Errors raised before any server answer (lost I/O, a failed connect, pool timeout or closure)
    // always count as storage failures.
    EXPECT_TRUE(to_backend_error(lost).storage_failed()) << lost.display();
  }
}

class BackendStart : public ::testing::Test {
 protected:
  void SetUp() override {
    // These tests need a running cluster whose URL the test harness provides; without it the
    // fixture stops the test.
    ASSERT_FALSE(testing::cluster_url().empty()) << "no cluster URL; run through ctest";
    test_log().clear();
  }
  // Drives the asynchronous connect to completion on the fixture's runtime and returns its result.
  Result<PostgresBackend, BackendError> start(std::string url, PostgresOptions options = {}) {
    return rt_.run(PostgresBackend::connect_with_options(std::move(url), std::move(options)));
  }
  testing::TestRuntime rt_;
};

TEST_F(BackendStart, AFreshDatabaseIsCheckedMigratedAndAnnouncedInOrder) {
  auto backend = start(testing::fresh_database_url("start"));
  ASSERT_TRUE(backend.ok()) << backend.error().display();
  ASSERT_TRUE(backend->pool());
  std::vector<std::string> messages;
  for (const auto& e : test_log().recorder->events()) {
    if (e.target == "tamzel_postgres::backend") messages.push_back(e.message);
  }
  // Only messages with the backend target are kept; the version is checked first, then migrations
  // run, and readiness is announced last.
  EXPECT_EQ(messages, (std::vector<std::string>{"connected to PostgreSQL 15", "running postgres migrations",
                                                "postgres backend ready"}));
  auto conn = rt_.run(backend->pool()->acquire());
  ASSERT_TRUE(conn.ok());
  // One row per schema version shows every migration was recorded on the fresh database.
  auto count = rt_.run((*conn)->query_one("SELECT count(*) FROM tamzel_schema_migrations"));
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count->get<std::int64_t>(0, 0), static_cast<std::int64_t>(schema_versions().size()));
}

TEST_F(BackendStart, BadSettingsFailWithABackendErrorBeforeConnecting) {
  const std::string url = testing::cluster_url();
  // A TLS demand is refused with a message pointing to sslmode=disable, since the client cannot
  // provide TLS.
  auto tls = start(url + "?sslmode=require");
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().display(),
            "Backend error: invalid connection settings: sslmode=require demands a TLS connection, which this "
            "client does not support; use sslmode=disable");

  auto unparsable = start("postgres://[::1/db");
  ASSERT_FALSE(unparsable.ok());
  EXPECT_EQ(unparsable.error().kind, BackendError::Kind::Backend);
  EXPECT_EQ(unparsable.error().display().rfind("Backend error: invalid connection settings: ", 0), 0u)
      << unparsable.error().display();

  PostgresOptions no_slot;
  // A pool with no connection slots is refused with its own message.
  no_slot.max_connections = 0;
  auto empty = start(url, no_slot);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(), "Backend error: max_connections must be at least 1");

  auto bad_port = start(url + "?port=notaport");
  ASSERT_FALSE(bad_port.ok());
  EXPECT_NE(bad_port.error().display().find("invalid integer value \"notaport\""), std::string::npos)
      << bad_port.error().display();

  // A database name the server does not know yields an error quoting the server's "does not exist"
  // text.
  auto missing = start(testing::with_database(url, "no_such_database"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().display().find("database \"no_such_database\" does not exist"), std::string::npos)
      << missing.error().display();
}

}  // namespace
}  // namespace tamzel::postgres
