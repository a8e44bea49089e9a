// A server that stops answering without closing its connections (a stopped
// process, a network that drops everything), played by a proxy that is told
// to go silent: store calls fail within their bound instead of waiting for
// it, also while the server was still executing their statement, the silent
// connections leave the pool, the wake-up listener notices and reconnects,
// and everything works again once the server answers.
#include <gtest/gtest.h>

#include <algorithm>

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
  auto settings = postgres::ConnectSettings::from_url(proxy_->url_through(url_));
  ASSERT_TRUE(settings.ok());
  postgres::PostgresOptions options;
  options.acquire_timeout = Duration::from_secs(1);
  postgres::PoolConfig config = postgres::pool_config(*settings, options);
  config.answer_timeout = Duration::from_millis(300);
  auto pool = run(postgres::Pool::connect(config));
  ASSERT_TRUE(pool.ok()) << pool.error().display();
  auto conn = run((*pool)->acquire());
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  const int pid = (*conn)->backend_pid();

  auto slow = start((*conn)->query("SELECT pg_sleep(600)"));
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
  EXPECT_EQ(slow->value().error().display(),
            "the server did not answer within 300ms; the connection was given up");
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
