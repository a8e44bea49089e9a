// The pool against a real server: its limits and time-outs, reuse and
// retirement of idle connections, the session hook, and transactions that
// end without a commit.
#include <algorithm>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/options.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/pool/transaction.hpp"
#include "tests/postgres/pg_test_support.hpp"

namespace tamzel::postgres {
namespace {

using testing::TestRuntime;
using namespace boost::asio::experimental::awaitable_operators;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::cluster_url();
    ASSERT_FALSE(url_.empty()) << "no cluster URL; run through ctest";
  }

  PgResult<std::shared_ptr<Pool>> connect(const std::string& url, const PostgresOptions& options = {}) {
    auto settings = ConnectSettings::from_url(url);
    if (!settings) return Err(settings.error());
    return rt_.run(Pool::connect(pool_config(std::move(*settings), options)));
  }

  std::shared_ptr<Pool> connect_ok(const PostgresOptions& options = {}) {
    auto pool = connect(url_, options);
    EXPECT_TRUE(pool.ok()) << (pool.ok() ? "" : pool.error().display());
    return pool.ok() ? *pool : nullptr;
  }

  PgResult<PooledConnection> acquire(Pool& pool) { return rt_.run(pool.acquire()); }

  // Under a statement timeout of a millisecond the SHOW itself may be
  // cancelled on a busy server; that changes no setting, so it is asked
  // again.
  std::string show(Connection& conn, const std::string& setting) {
    for (int attempt = 1;; ++attempt) {
      auto rows = rt_.run(conn.query_one("SHOW " + setting));
      if (rows.ok()) return *rows->get<std::string>(0, 0);
      if (rows.error().sqlstate != "57014" || attempt == 100) return rows.error().display();
    }
  }

  TestRuntime rt_;  // first member: outlives every pool of the test
  std::string url_;
};

TEST_F(PoolTest, AtMostMaxConnectionsAreLentAndAWaiterGetsTheNextOneBack) {
  PostgresOptions options;
  options.max_connections = 2;
  options.acquire_timeout = Duration::from_secs(1);
  auto pool = connect_ok(options);
  ASSERT_TRUE(pool);
  auto a = acquire(*pool);
  auto b = acquire(*pool);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(pool->size(), 2u);

  auto third = acquire(*pool);
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().kind, PgError::Kind::PoolTimeout);
  EXPECT_EQ(third.error().display(), "pool timed out while waiting for an open connection");

  // A waiter is served by the connection given back while it waits, not by
  // a new one.
  const int lent_pid = (*a)->backend_pid();
  auto waited = rt_.run([&]() -> Async<PgResult<int>> {
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer later(ex, std::chrono::milliseconds(20));
    later.async_wait([&](boost::system::error_code) { PooledConnection gone = std::move(*a); });
    auto conn = co_await pool->acquire();
    if (!conn) co_return Err(conn.error());
    co_return (*conn)->backend_pid();
  }());
  ASSERT_TRUE(waited.ok()) << waited.error().display();
  EXPECT_EQ(*waited, lent_pid);
  EXPECT_EQ(pool->size(), 2u);
}

TEST_F(PoolTest, IdleConnectionsAreReusedWithoutARoundTripAndReplacedOnceTheServerEndedThem) {
  auto pool = connect_ok();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 1u);  // the start-up's connection, back in the pool
  EXPECT_EQ(pool->idle_count(), 1u);
  auto settings = ConnectSettings::from_url(url_);
  auto observer = rt_.run(Connection::open(*settings, deadline_after(Duration::from_secs(30))));
  ASSERT_TRUE(observer.ok());
  auto last_statement = [&](int pid) {
    auto row = rt_.run((*observer)->query_one("SELECT query FROM pg_stat_activity WHERE pid = $1",
                                              Params(std::int32_t{pid})));
    return row.ok() ? *row->get<std::string>(0, 0) : row.error().display();
  };
  int first_pid = 0;
  {
    auto conn = acquire(*pool);
    ASSERT_TRUE(conn.ok());
    first_pid = (*conn)->backend_pid();
    ASSERT_TRUE(rt_.run((*conn)->query("SELECT 'last words'")).ok());
  }
  {
    auto conn = acquire(*pool);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ((*conn)->backend_pid(), first_pid);
    // Nothing went to the server on the way out of the pool.
    EXPECT_EQ(last_statement(first_pid), "SELECT 'last words'");
  }
  // The server ends the idle session behind the pool's back: what it sent
  // while the session was idle makes the pool test the session before
  // handing it out, and the caller gets a fresh session instead of an error.
  {
    // The timeout makes the call wait until the session is gone.
    auto killed = rt_.run((*observer)->query_one("SELECT pg_terminate_backend($1, $2)",
                                                 Params(std::int32_t{first_pid}, std::int64_t{10'000})));
    ASSERT_TRUE(killed.ok()) << killed.error().display();
    ASSERT_TRUE(*killed->get<bool>(0, 0));
  }
  auto conn = acquire(*pool);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  EXPECT_NE((*conn)->backend_pid(), first_pid);
  EXPECT_TRUE(rt_.run((*conn)->ping()).ok());
}

TEST_F(PoolTest, ASessionThatRefusedAWriteAsReadOnlyIsReplacedAndOtherFailuresKeepIt) {
  auto pool = connect_ok();
  ASSERT_TRUE(pool);
  // (statement on a session made read-only, whether its session is kept)
  const std::vector<std::pair<std::string, bool>> cases = {
      {"CREATE TEMP TABLE refused (x int)", false},  // read-only: 25006
      {"SELECT 1 / 0", true},                        // any other failure
  };
  for (const auto& [statement, kept] : cases) {
    int pid = 0;
    {
      auto conn = acquire(*pool);
      ASSERT_TRUE(conn.ok());
      pid = (*conn)->backend_pid();
      // As a database or role setting fixes it for a session opened while
      // it is on.
      ASSERT_TRUE(rt_.run((*conn)->query("SET default_transaction_read_only = on")).ok());
      EXPECT_FALSE(rt_.run((*conn)->query(statement)).ok()) << statement;
    }
    auto next = acquire(*pool);
    ASSERT_TRUE(next.ok());
    EXPECT_EQ((*next)->backend_pid() == pid, kept) << statement;
    if (kept) {
      ASSERT_TRUE(rt_.run((*next)->query("RESET default_transaction_read_only")).ok());
    }
  }
}

TEST_F(PoolTest, ConnectionsPastTheirLifetimeOrIdleTimeAreNotReused) {
  for (bool lifetime : {true, false}) {
    PostgresOptions options;
    (lifetime ? options.max_lifetime : options.idle_timeout) = Duration();
    auto pool = connect_ok(options);
    ASSERT_TRUE(pool);
    int pid = 0;
    {
      auto conn = acquire(*pool);
      ASSERT_TRUE(conn.ok());
      pid = (*conn)->backend_pid();
    }
    auto conn = acquire(*pool);
    ASSERT_TRUE(conn.ok());
    EXPECT_NE((*conn)->backend_pid(), pid) << (lifetime ? "lifetime" : "idle timeout");
  }
}

TEST_F(PoolTest, MinConnectionsAreOpenedAtStart) {
  PostgresOptions options;
  options.min_connections = 3;
  auto pool = connect_ok(options);
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->size(), 3u);
  EXPECT_EQ(pool->idle_count(), 3u);
}

TEST_F(PoolTest, SessionTimeoutsAreSetOnEveryNewConnectionOnlyWhenGiven) {
  {
    auto pool = connect_ok();
    ASSERT_TRUE(pool);
    auto conn = acquire(*pool);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(show(**conn, "statement_timeout"), "0");
    EXPECT_EQ(show(**conn, "idle_in_transaction_session_timeout"), "0");
  }
  {
    PostgresOptions options;
    options.statement_timeout = Duration(1, 500'000'000);
    auto pool = connect_ok(options);
    ASSERT_TRUE(pool);
    auto conn = acquire(*pool);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(show(**conn, "statement_timeout"), "1500ms");
    EXPECT_EQ(show(**conn, "idle_in_transaction_session_timeout"), "0");
  }
  {
    PostgresOptions options;
    options.statement_timeout = Duration(0, 400'000);
    options.idle_in_transaction_session_timeout = Duration::from_secs(3'000'000);
    auto pool = connect_ok(options);
    ASSERT_TRUE(pool);
    auto conn = acquire(*pool);
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(show(**conn, "statement_timeout"), "1ms");
    EXPECT_EQ(show(**conn, "idle_in_transaction_session_timeout"), "2147483647ms");
  }
}

TEST_F(PoolTest, ARefusedConnectionIsRetriedUntilTheDeadlineButARefusedLoginIsNot) {
  // A port nobody listens on: bound and closed again.
  const std::size_t colon = url_.rfind(':');
  const std::size_t slash = url_.find('/', colon);
  PostgresOptions options;
  // Long enough for one refused attempt to be made and reported even when a
  // loaded machine takes a few hundred milliseconds per connect.
  options.acquire_timeout = Duration::from_secs(2);
  auto down = connect(url_.substr(0, colon + 1) + "1" + url_.substr(slash), options);
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().kind, PgError::Kind::PoolTimeout);
  EXPECT_NE(down.error().display().find("pool timed out while waiting for an open connection (last connection "
                                        "attempt: "),
            std::string::npos)
      << down.error().display();
  EXPECT_NE(down.error().display().find("Connection refused"), std::string::npos) << down.error().display();

  options.acquire_timeout = Duration::from_secs(3600);  // a retried refusal would hang the test
  auto refused = connect(testing::with_password(url_, "wrong"), options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, PgError::Kind::Connect);
}

TEST_F(PoolTest, AFailingSessionStatementIsRetriedUntilThePoolTimesOut) {
  auto settings = ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  PoolConfig config;
  config.settings = *settings;
  // Long enough for a second attempt even when a loaded machine takes a few hundred milliseconds per connect.
  config.acquire_timeout = Duration::from_secs(2);
  int attempts = 0;
  config.on_connect = [&attempts](Connection& conn) -> Async<PgStatus> {
    ++attempts;
    co_return co_await conn.execute("SELECT set_config('statement_timeout', 'soon', false)");
  };
  auto pool = rt_.run(Pool::connect(config));
  ASSERT_FALSE(pool.ok());
  EXPECT_EQ(pool.error().kind, PgError::Kind::PoolTimeout);
  EXPECT_NE(pool.error().display().find("session set-up failed"), std::string::npos) << pool.error().display();
  EXPECT_GT(attempts, 1);
}

TEST_F(PoolTest, AClosedPoolRefusesAcquiresAndClosesWhatComesBack) {
  auto pool = connect_ok();
  ASSERT_TRUE(pool);
  auto lent = acquire(*pool);
  ASSERT_TRUE(lent.ok());
  pool->close();
  auto refused = acquire(*pool);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "attempted to acquire a connection on a closed pool");
  { PooledConnection back = std::move(*lent); }
  EXPECT_EQ(pool->size(), 0u);
  EXPECT_EQ(pool->idle_count(), 0u);
}

// A pool whose statements wait 300 ms for an answer before the server is
// asked whether it is still executing them.
PoolConfig quick_answer_config(const ConnectSettings& settings) {
  PoolConfig config = pool_config(settings, {});
  config.answer_timeout = Duration::from_millis(300);
  return config;
}

TEST_F(PoolTest, AStatementBehindAnotherSessionsLockPastTheBoundFailsAndItsConnectionIsClosedNotReused) {
  auto settings = ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  auto pool = rt_.run(Pool::connect(quick_answer_config(*settings)));
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  auto observer = rt_.run(Connection::open(*settings, deadline_after(Duration::from_secs(30))));
  ASSERT_TRUE(observer.ok());
  ASSERT_TRUE(rt_.run((*observer)->query("SELECT pg_advisory_lock(7301)")).ok());
  int pid = 0;
  {
    auto conn = acquire(**pool);
    ASSERT_TRUE(conn.ok());
    pid = (*conn)->backend_pid();
    // The server is running the statement, but it waits for another
    // session, which may never let go: to the client that is silence.
    auto held = rt_.run((*conn)->query("SELECT pg_advisory_lock(7301)"));
    ASSERT_FALSE(held.ok());
    EXPECT_EQ(held.error().kind, PgError::Kind::Io);
    EXPECT_EQ(held.error().display(), "the server did not answer within 300ms; the connection was given up");
    EXPECT_FALSE((*conn)->is_reusable());
    // A late answer must never be read as the answer to a later statement.
    auto next = rt_.run((*conn)->query("SELECT 1"));
    ASSERT_FALSE(next.ok());
    EXPECT_EQ(next.error().display(), "connection is closed");
  }
  EXPECT_EQ((*pool)->size(), 0u);
  EXPECT_EQ((*pool)->idle_count(), 0u);
  auto fresh = acquire(**pool);
  ASSERT_TRUE(fresh.ok()) << fresh.error().display();
  EXPECT_NE((*fresh)->backend_pid(), pid);

  // The server was asked to stop the abandoned statement: its session ends
  // while the lock is still held.
  bool ended = false;
  for (int i = 0; i < 300 && !ended; ++i) {
    auto rows = rt_.run((*observer)->query_one("SELECT count(*) FROM pg_stat_activity WHERE pid = $1",
                                               Params(std::int32_t{pid})));
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    ended = *rows->get<std::int64_t>(0, 0) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(ended);
}

TEST_F(PoolTest, AStatementTheServerShowsExecutingIsWaitedForAsLongAsWhatItCarriesAllows) {
  auto settings = ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  auto pool = rt_.run(Pool::connect(quick_answer_config(*settings)));
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  // Silent for several bounds, each time shown running on the server: a
  // sleep, and work that keeps the backend computing for as long. $1 is
  // what the statement carries.
  const std::string statements[] = {
      "SELECT pg_sleep(1.5)::text, octet_length($1)",
      "WITH RECURSIVE spin(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM spin "
      "WHERE clock_timestamp() < statement_timestamp() + interval '1.5 seconds') "
      "SELECT max(n)::text, octet_length($1) FROM spin"};
  int pid = 0;
  {
    auto conn = acquire(**pool);
    ASSERT_TRUE(conn.ok());
    pid = (*conn)->backend_pid();
    // Carrying 15 MB, a statement is waited for 30 s past the bound.
    const std::string load = testing::load_of_megabytes(15);
    for (const std::string& statement : statements) {
      auto slow = rt_.run((*conn)->query(statement, Params(load)));
      ASSERT_TRUE(slow.ok()) << statement << ": " << slow.error().display();
      EXPECT_TRUE((*conn)->is_reusable());
    }
  }
  EXPECT_EQ((*pool)->idle_count(), 1u);
  {
    auto again = acquire(**pool);
    ASSERT_TRUE(again.ok()) << again.error().display();
    EXPECT_EQ((*again)->backend_pid(), pid);
  }
  // Carrying next to nothing, the same statements are given up at the
  // bound, however busy the server shows itself.
  for (const std::string& statement : statements) {
    auto conn = acquire(**pool);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    auto slow = rt_.run((*conn)->query(statement, Params(std::string("x"))));
    ASSERT_FALSE(slow.ok()) << statement;
    EXPECT_EQ(slow.error().display(), "the server did not answer within 300ms; the connection was given up");
    EXPECT_FALSE((*conn)->is_reusable());
  }
}

TEST_F(PoolTest, AStatementExecutedPastItsLongestRunIsGivenUpHoweverBusyTheServerIsAndWhateverItCarries) {
  auto settings = ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  // As under a statement timeout the server failed to enforce.
  PoolConfig config = quick_answer_config(*settings);
  config.longest_run = Duration::from_secs(1);
  auto pool = rt_.run(Pool::connect(config));
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  auto conn = acquire(**pool);
  ASSERT_TRUE(conn.ok());
  const auto began = std::chrono::steady_clock::now();
  // Carrying 30 MB, the statement could wait a minute on a server that
  // shows it executing; its longest run ends it first.
  auto slow = rt_.run(
      (*conn)->query("SELECT pg_sleep(600)::text, octet_length($1)", Params(testing::load_of_megabytes(30))));
  ASSERT_FALSE(slow.ok());
  // The failure names every spell the statement was waited for, the first
  // ones while it ran within its longest run.
  EXPECT_TRUE(testing::given_up_after_spells(slow.error().display(), Duration::from_millis(300), 2))
      << slow.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(50)) << "waited past the longest run";
  EXPECT_FALSE((*conn)->is_reusable());
}

class TransactionTest : public PoolTest {
 protected:
  void SetUp() override {
    PoolTest::SetUp();
    auto pool = connect(testing::fresh_database_url("tx"));
    ASSERT_TRUE(pool.ok()) << pool.error().display();
    pool_ = *pool;
    ASSERT_TRUE(pool_);
    auto conn = acquire(*pool_);
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(rt_.run((*conn)->execute("DROP TABLE IF EXISTS tx_probe;"
                                         "CREATE TABLE tx_probe (id int PRIMARY KEY, note text);"
                                         "INSERT INTO tx_probe VALUES (1, 'initial')"))
                    .ok());
  }

  std::string note() {
    auto conn = acquire(*pool_);
    auto rows = rt_.run((*conn)->query_one("SELECT note FROM tx_probe WHERE id = 1"));
    return rows.ok() ? *rows->get<std::string>(0, 0) : rows.error().display();
  }

  // Whether another session holds the row locked right now.
  bool row_is_locked() {
    auto conn = acquire(*pool_);
    return !rt_.run((*conn)->query("SELECT 1 FROM tx_probe WHERE id = 1 FOR UPDATE NOWAIT")).ok();
  }
  // Whether another session can lock the row, waiting for a lock holder
  // that is on its way out (the server ends a closed session
  // asynchronously) but not for one that keeps it.
  bool row_is_released() {
    auto conn = acquire(*pool_);
    return rt_.run((*conn)->execute("BEGIN; SET LOCAL lock_timeout = '5s';"
                                    "SELECT 1 FROM tx_probe WHERE id = 1 FOR UPDATE; ROLLBACK"))
        .ok();
  }

  std::shared_ptr<Pool> pool_;
};

TEST_F(TransactionTest, ACommittedTransactionStaysAndItsConnectionIsReused) {
  {
    auto tx = rt_.run(begin_transaction(*pool_));
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(rt_.run((*tx)->query("UPDATE tx_probe SET note = $1 WHERE id = 1", Params("committed"))).ok());
    ASSERT_TRUE(rt_.run(tx->commit()).ok());
  }
  EXPECT_EQ(note(), "committed");
  EXPECT_EQ(pool_->idle_count(), pool_->size());
}

// A block its user left open, whole or failed at a statement, is rolled
// back when its connection comes back: its locks are freed and the session
// is put back, whole, rather than closed.
TEST_F(TransactionTest, ATransactionDroppedWithoutCommitRollsBackAndKeepsItsSession) {
  for (const bool failed : {false, true}) {
    SCOPED_TRACE(failed ? "a statement of the block failed" : "the block was left as it was");
    int held_by = 0;
    {
      auto tx = rt_.run(begin_transaction(*pool_));
      ASSERT_TRUE(tx.ok());
      held_by = (*tx)->backend_pid();
      ASSERT_TRUE(rt_.run((*tx)->query("SELECT note FROM tx_probe WHERE id = 1 FOR UPDATE")).ok());
      ASSERT_TRUE(rt_.run((*tx)->query("UPDATE tx_probe SET note = $1 WHERE id = 1", Params("lost"))).ok());
      EXPECT_TRUE(row_is_locked());
      if (failed) ASSERT_FALSE(rt_.run((*tx)->query("SELECT 1 / 0")).ok());
    }
    EXPECT_EQ(note(), "initial");
    EXPECT_TRUE(row_is_released());
    // Every session the pool has, lent at once: the one that held the block
    // is among them, outside any block.
    std::vector<PgResult<PooledConnection>> lent;
    std::vector<int> pids;
    while (lent.size() < pool_->size()) {
      lent.push_back(acquire(*pool_));
      ASSERT_TRUE(lent.back().ok());
      EXPECT_FALSE((*lent.back())->in_transaction());
      pids.push_back((*lent.back())->backend_pid());
    }
    EXPECT_NE(std::find(pids.begin(), pids.end(), held_by), pids.end()) << "the session was closed";
  }
}

TEST_F(TransactionTest, ATransactionAbandonedWhileAStatementRunsRollsBack) {
  // The operation is cut off by a timer while its statement still runs: the
  // wait for the server's answer is cancelled and the operation stops there,
  // never reaching its commit, with its connection still busy.
  const bool cut_off = rt_.run([&]() -> Async<bool> {
    auto work = [&]() -> Async<bool> {
      auto tx = co_await begin_transaction(*pool_);
      if (!tx) co_return false;
      co_await (*tx)->query("UPDATE tx_probe SET note = 'abandoned' WHERE id = 1");
      co_await (*tx)->query("SELECT pg_sleep(30)");
      co_await tx->commit();
      co_return true;
    };
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(200));
    auto first = co_await (work() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return first.index() == 1;
  }());
  ASSERT_TRUE(cut_off);
  EXPECT_EQ(note(), "initial");
  EXPECT_TRUE(row_is_released());
}

}  // namespace
}  // namespace tamzel::postgres
