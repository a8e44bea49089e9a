// A server that stops answering without closing its connections (a stopped
// process, a network that drops everything), played by a proxy that is told
// to go silent, or by a server process stopped with SIGSTOP, which the
// server still shows executing its statement, or idle when it stopped
// between two: store calls fail within their bound instead of waiting for
// it, also while the server was still executing their statement, and name
// the silence they were given; the silent connections leave the pool, the
// wake-up listener notices and reconnects, and everything works again once
// the server answers.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "postgres/options.hpp"
#include "postgres/pool/pool.hpp"
#include "tests/postgres/silent_proxy.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using postgres::testing::SilentProxy;

class PgSilentServer : public PgStoreTest {
 protected:
  void SetUp() override {
    PgStoreTest::SetUp();
    if (!HasFatalFailure()) proxy_.emplace(url_);
  }
  void TearDown() override {
    if (proxy_) proxy_->release();
    PgStoreTest::TearDown();
  }

  // A backend of one connection behind the proxy, with a 1 s statement
  // timeout (so a 6 s bound on every answer) and a 1 s acquire timeout.
  postgres::PostgresBackend through_proxy(postgres::wakeup::ListenerSettings listener = quick_listener()) {
    postgres::PostgresOptions options;
    options.max_connections = 1;
    options.statement_timeout = Duration::from_secs(1);
    options.acquire_timeout = Duration::from_secs(1);
    auto backend = run(postgres::PostgresBackend::connect_with_options(proxy_->url_through(url_), options, listener));
    if (!backend) throw std::runtime_error("backend did not start: " + backend.error().display());
    return std::move(backend).value();
  }

  // A pool whose connections give up on a silent server after 300 ms
  // (beyond what the statement carries), with a 1 s acquire timeout.
  auto bounded_pool(const std::string& url) {
    auto settings = postgres::ConnectSettings::from_url(url);
    if (!settings) throw std::runtime_error("bad URL: " + settings.error().display());
    postgres::PostgresOptions options;
    options.acquire_timeout = Duration::from_secs(1);
    postgres::PoolConfig config = postgres::pool_config(*settings, options);
    config.answer_timeout = Duration::from_millis(300);
    return run(postgres::Pool::connect(config));
  }

  std::size_t count(std::string_view message) {
    auto events = events_of("tamzel_postgres::wakeup");
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.message == message; }));
  }

  std::optional<SilentProxy> proxy_;
};

TEST_F(PgSilentServer, AStoreCallFailsWithinItsBoundTheSilentConnectionIsDroppedAndLaterCallsWork) {
  auto backend = through_proxy();
  save(at_task("i1", "a"));
  ASSERT_TRUE(run(backend.load_snapshot("i1")).ok());
  const postgres::Pool& pool = *backend.pool();
  ASSERT_EQ(pool.idle_count(), 1u);

  proxy_->hold();
  // The idle connection goes out untested (it heard nothing) and meets the
  // silence: the statement gives up after its bound.
  auto loaded = start(backend.load_snapshot("i1"));
  ASSERT_TRUE(settle_until([&] { return loaded->has_value(); })) << "the call waited for the silent server";
  ASSERT_FALSE(loaded->value().ok());
  EXPECT_EQ(loaded->value().error().display(),
            "Backend error: the server did not answer within 6s; the connection was given up");
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.idle_count(), 0u);

  // A new connection meets the same silence while it starts, under the
  // acquire timeout.
  auto again = start(backend.load_snapshot("i1"));
  ASSERT_TRUE(settle_until([&] { return again->has_value(); })) << "the call waited for the silent server";
  ASSERT_FALSE(again->value().ok());
  EXPECT_EQ(again->value().error().display().rfind("Backend error: pool timed out while waiting for an open "
                                                   "connection (last connection attempt: timed out while "
                                                   "connecting to the server)",
                                                   0),
            0u)
      << again->value().error().display();

  proxy_->release();
  auto after = run(backend.load_snapshot("i1"));
  ASSERT_TRUE(after.ok()) << after.error().display();
  EXPECT_EQ(after->instance_id, "i1");
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PgSilentServer, AStatementWaitedForWhileTheServerShowsItRunningFailsOnceTheServerGoesSilent) {
  auto pool = bounded_pool(proxy_->url_through(url_));
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  auto conn = run((*pool)->acquire());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const int pid = (*conn)->backend_pid();

  // Carrying 30 MB, the statement is waited for a minute past the bound
  // while the server shows it executing.
  postgres::Params load(postgres::testing::load_of_megabytes(30));
  auto slow = start((*conn)->query("SELECT pg_sleep(600)::text, octet_length($1)", std::move(load)));
  // Past several bounds the server, asked through the proxy, shows the
  // statement running, and the call goes on waiting.
  ASSERT_TRUE(settle_until([&] {
    return sql_int("SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' "
                   "AND clock_timestamp() - query_start > interval '1.5 seconds'",
                   postgres::Params(std::int32_t{pid})) == 1;
  }));
  EXPECT_FALSE(slow->has_value());

  // Silent now, the server cannot be asked either: the call ends.
  proxy_->hold();
  ASSERT_TRUE(settle_until([&] { return slow->has_value(); })) << "the call waited for the silent server";
  ASSERT_FALSE(slow->value().ok());
  // The failure names every spell the statement was waited for, not the
  // last one alone.
  EXPECT_TRUE(postgres::testing::given_up_after_spells(slow->value().error().display(), Duration::from_millis(300), 2))
      << slow->value().error().display();
  EXPECT_FALSE((*conn)->is_reusable());
}

// The server process of a session, stopped (SIGSTOP) while it executes a
// statement, and let go on (SIGCONT) when this goes, so that the cluster
// can end it.
class StoppedServerProcess {
 public:
  explicit StoppedServerProcess(int pid) : pid_(pid), stopped_(::kill(pid, SIGSTOP) == 0) {}
  StoppedServerProcess(const StoppedServerProcess&) = delete;
  StoppedServerProcess& operator=(const StoppedServerProcess&) = delete;
  ~StoppedServerProcess() {
    if (stopped_) ::kill(pid_, SIGCONT);
  }
  bool stopped() const { return stopped_; }

 private:
  int pid_;
  bool stopped_;
};

TEST_F(PgSilentServer, AStatementWhoseServerProcessStoppedIsGivenUpAtItsBoundThoughTheServerShowsItExecuting) {
  auto settings = postgres::ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  auto pool = bounded_pool(url_);
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  auto conn = run((*pool)->acquire());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const auto pid = run((*conn)->query_one("SELECT pg_backend_pid()"));
  ASSERT_TRUE(pid.ok()) << pid.error().display();
  const std::int32_t server_process = *pid->get<std::int32_t>(0, 0);

  // Work that keeps the server process computing, with no wait event, for
  // $1 seconds; it carries next to nothing. Run once at once, it is
  // prepared on the session, so the long run below is sent whole without
  // waiting for the server.
  constexpr std::string_view kSpin =
      "WITH RECURSIVE spin(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM spin "
      "WHERE clock_timestamp() < statement_timestamp() + $1 * interval '1 second') "
      "SELECT max(n)::text FROM spin";
  auto prepared = run((*conn)->query(kSpin, postgres::Params(std::int32_t{0})));
  ASSERT_TRUE(prepared.ok()) << prepared.error().display();
  auto spinning = start((*conn)->query(kSpin, postgres::Params(std::int32_t{600})));
  // Runs what is ready, which sends the statement; the test's runtime, and
  // so the timer of the call's bound, then stands still until the server
  // process is stopped: the call cannot look at the server before.
  if (rt_.context().stopped()) rt_.context().restart();
  rt_.context().poll();

  // The server is watched from a runtime of its own.
  postgres::testing::TestRuntime watching;
  auto watcher =
      watching.run(postgres::Connection::open(*settings, postgres::deadline_after(Duration::from_secs(30))));
  ASSERT_TRUE(watcher.ok()) << watcher.error().display();
  // Active, with no wait the server counts as held up: the spin writes its
  // rows out as they grow, and a process stopped in such a write shows an
  // IO wait, which is executing too.
  auto shown_executing = [&] {
    auto rows = watching.run((*watcher)->query_one(
        "SELECT count(*) FROM pg_stat_activity WHERE pid = $1 AND state = 'active' "
        "AND (wait_event_type IS NULL OR wait_event_type = 'IO') AND query LIKE 'WITH RECURSIVE spin%'",
        postgres::Params(server_process)));
    return rows.ok() && *rows->get<std::int64_t>(0, 0) == 1;
  };
  bool executing = shown_executing();
  for (int look = 0; look < 600 && !executing; ++look) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    executing = shown_executing();
  }
  ASSERT_TRUE(executing) << "the server never began the statement";
  const StoppedServerProcess stopped(server_process);
  ASSERT_TRUE(stopped.stopped()) << "cannot stop server process " << server_process;
  EXPECT_TRUE(shown_executing()) << "a stopped server process is no longer shown executing its statement";

  ASSERT_TRUE(settle_until([&] { return spinning->has_value(); })) << "the call waited for the stopped process";
  ASSERT_FALSE(spinning->value().ok());
  EXPECT_EQ(spinning->value().error().display(),
            "the server did not answer within 300ms; the connection was given up");
  EXPECT_FALSE((*conn)->is_reusable());
}

TEST_F(PgSilentServer, AStatementOnAnIdleSessionWhoseServerProcessStoppedIsGivenUpAfterTheSpellItsIdlenessBuys) {
  auto pool = bounded_pool(url_);
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  auto conn = run((*pool)->acquire());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  // Used once and idle when its server process stops: that process never
  // reads the next statement, and the server shows the session idle at
  // every look.
  ASSERT_TRUE(run((*conn)->query("SELECT 1")).ok());
  const StoppedServerProcess stopped((*conn)->backend_pid());
  ASSERT_TRUE(stopped.stopped()) << "cannot stop server process " << (*conn)->backend_pid();

  auto answer = run((*conn)->query("SELECT 2"));
  ASSERT_FALSE(answer.ok());
  // Idle at the first look, the session was given a second bound.
  EXPECT_EQ(answer.error().display(), "the server did not answer within 600ms; the connection was given up");
  EXPECT_FALSE((*conn)->is_reusable());
}

TEST_F(PgSilentServer, AListenerWhoseServerWentSilentNoticesAndReconnectsByItsBackOff) {
  auto settings = quick_listener();
  settings.liveness_check = Duration::from_millis(100);
  auto backend = through_proxy(settings);
  auto hints = backend.subscribe_wakeups();
  ASSERT_TRUE(hints);
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener subscribed") == 1; }));

  proxy_->hold();
  // The round trip after a quiet spell goes unanswered; the replacement
  // cannot be had either, so connect cycles with back-off follow.
  ASSERT_TRUE(settle_until([&] {
    return count("wakeup listener: recv failed, reconnecting") == 1 &&
           count("wakeup listener: connect failed, retrying") >= 1;
  })) << "the listener never noticed the silence";
  EXPECT_EQ(count("wakeup listener subscribed"), 1u);

  proxy_->release();
  ASSERT_TRUE(settle_until([&] { return count("wakeup listener subscribed") == 2; }));
  save(at_task("i1", "a"));
  ASSERT_TRUE(settle_until([&] { return hints->size() == 1; }));
  EXPECT_EQ(hints->try_take()->instance_id, "i1");
}

}  // namespace
}  // namespace tamzel::testing
