#include "tests/postgres/store_fixture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <iostream>

#include "core/log/subscriber.hpp"
#include "postgres/client/listen.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::testing {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

log::testing::RecordingLayer& store_log() {
  static log::testing::RecordingLayer* recorder = [] {
    // The worker's own events come too, for the worker tests on this store.
    auto filter = log::Filter::parse("warn,tamzel_postgres=trace,tamzel_runtime::worker=info");
    if (!filter) {
      std::cerr << "store test filter does not parse: " << filter.error() << "\n";
      std::abort();
    }
    auto layer = std::make_unique<log::testing::RecordingLayer>();
    auto* raw = layer.get();
    std::vector<std::unique_ptr<log::Layer>> layers;
    layers.push_back(std::move(layer));
    auto installed =
        log::install_global(std::make_unique<log::Subscriber>(std::move(filter).value(), std::move(layers)));
    if (!installed) {
      std::cerr << installed.error() << "\n";
      std::abort();
    }
    return raw;
  }();
  return *recorder;
}

std::vector<log::testing::RecordedEvent> events_of(std::string_view target) {
  std::vector<log::testing::RecordedEvent> out;
  for (auto& e : store_log().events()) {
    if (e.target == target) out.push_back(std::move(e));
  }
  return out;
}

postgres::wakeup::ListenerSettings quick_listener() {
  postgres::wakeup::ListenerSettings s;
  s.backoff.first = Duration::from_millis(20);
  s.backoff.max = Duration::from_millis(100);
  return s;
}

void PgStoreTest::SetUp() {
  ASSERT_FALSE(postgres::testing::cluster_url().empty()) << "no cluster URL; run through ctest";
  store_log();
  url_ = postgres::testing::fresh_database_url("store");
  backend_.emplace(connect());
  auto settings = postgres::ConnectSettings::from_url(url_);
  ASSERT_TRUE(settings.ok());
  auto conn = run(postgres::Connection::open(*settings, postgres::deadline_after(Duration::from_secs(30))));
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  conn_ = std::move(*conn);
  store_log().clear();
}

void PgStoreTest::TearDown() {
  listener_.reset();
  conn_.reset();
  backend_.reset();
}

postgres::PostgresBackend PgStoreTest::connect(postgres::wakeup::ListenerSettings listener,
                                               postgres::PostgresOptions options,
                                               std::shared_ptr<postgres::wakeup::SharedListener> shared) {
  auto backend =
      run(postgres::PostgresBackend::connect_with_options(url_, std::move(options), listener, std::move(shared)));
  if (!backend) throw std::runtime_error("backend did not start: " + backend.error().display());
  return std::move(backend).value();
}

void PgStoreTest::allow_connections(bool allow) {
  const std::string statement = "ALTER DATABASE " + *sql_text("SELECT current_database()::text") +
                                (allow ? " ALLOW_CONNECTIONS true" : " ALLOW_CONNECTIONS false");
  auto settings = postgres::ConnectSettings::from_url(postgres::testing::cluster_url());
  ASSERT_TRUE(settings.ok());
  auto admin = run(postgres::Connection::open(*settings, postgres::deadline_after(Duration::from_secs(30))));
  ASSERT_TRUE(admin.ok()) << admin.error().display();
  auto done = run((*admin)->execute(statement));
  ASSERT_TRUE(done.ok()) << done.error().display();
}

postgres::QueryResult PgStoreTest::sql(std::string_view statement, const postgres::Params& params) {
  auto result = run(conn_->query(statement, params));
  if (!result) throw std::runtime_error("statement failed: " + result.error().display());
  return std::move(result).value();
}

std::int64_t PgStoreTest::sql_int(std::string_view statement, const postgres::Params& params) {
  auto result = sql(statement, params);
  if (result.rows() != 1) throw std::runtime_error("expected one row");
  auto value = result.get<std::int64_t>(0, 0);
  if (!value) throw std::runtime_error("not a bigint: " + value.error().display());
  return *value;
}

std::optional<std::string> PgStoreTest::sql_text(std::string_view statement, const postgres::Params& params) {
  auto result = sql(statement, params);
  if (result.rows() != 1) throw std::runtime_error("expected one row");
  auto value = result.get<std::optional<std::string>>(0, 0);
  if (!value) throw std::runtime_error("not a text: " + value.error().display());
  return *value;
}

std::vector<std::optional<std::string>> PgStoreTest::sql_row(std::string_view statement,
                                                             const postgres::Params& params) {
  auto result = sql(statement, params);
  if (result.rows() != 1) throw std::runtime_error("expected one row, got " + std::to_string(result.rows()));
  std::vector<std::optional<std::string>> out;
  for (int c = 0; c < result.columns(); ++c) {
    auto value = result.get<std::optional<std::string>>(0, c);
    if (!value) throw std::runtime_error("column " + std::to_string(c) + " is not text: " + value.error().display());
    out.push_back(*value);
  }
  return out;
}

void PgStoreTest::settle() {
  rt_.run([]() -> Async<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(150));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }());
}

bool PgStoreTest::settle_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return done();
    settle();
  }
  return true;
}

void PgStoreTest::until_waiting_at_locks(int sessions) {
  // Each look is a statement on the test's connection, run on the same
  // runtime as the started operations: looking also drives them on. Inside
  // a transaction the server keeps showing the activity it showed first,
  // so each look drops that copy before it reads.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::int64_t waiting = 0;
  while (true) {
    sql("SELECT pg_stat_clear_snapshot()");
    waiting = sql_int(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
        "AND pid <> pg_backend_pid()");
    if (waiting >= sessions || std::chrono::steady_clock::now() > give_up) break;
    rt_.run([]() -> Async<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(5));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return true;
    }());
  }
  if (waiting == sessions) return;
  // What the sessions were doing instead, for the failure message.
  std::string activity;
  sql("SELECT pg_stat_clear_snapshot()");
  auto rows = sql(
      "SELECT pid::text || ' ' || coalesce(datname, '') || ' ' || coalesce(state, '') || ' ' || "
      "coalesce(wait_event_type, '') || ' ' || coalesce(wait_event, '') || ': ' || query FROM pg_stat_activity "
      "WHERE pid <> pg_backend_pid() AND backend_type = 'client backend'");
  for (int r = 0; r < rows.rows(); ++r) {
    auto line = rows.get<std::string>(r, 0);
    activity += "\n  " + (line ? *line : std::string("?"));
  }
  FAIL() << waiting << " sessions waiting at a lock, not " << sessions << activity;
}

void PgStoreTest::listen_for_notifications(std::string_view channel) {
  auto settings = postgres::ConnectSettings::from_url(url_);
  auto conn = run(postgres::Connection::open(*settings, postgres::deadline_after(Duration::from_secs(30))));
  if (!conn) throw std::runtime_error("cannot open a listening connection");
  listener_ = std::move(*conn);
  if (!run(postgres::listen(*listener_, channel))) {
    throw std::runtime_error("LISTEN failed");
  }
}

std::vector<std::string> PgStoreTest::received_payloads(std::size_t expected) {
  auto next = [this](std::chrono::milliseconds patience) {
    return run([this, patience]() -> Async<std::optional<std::string>> {
      auto n = co_await listener_->next_notification(postgres::Clock::now() + patience);
      if (!n || !*n) co_return std::nullopt;
      co_return (*n)->payload;
    }());
  };
  std::vector<std::string> out;
  // Notifications of committed statements are on their way already; a busy
  // server may take a moment to deliver them.
  while (out.size() < expected) {
    auto payload = next(std::chrono::seconds(10));
    if (!payload) return out;
    out.push_back(std::move(*payload));
  }
  while (auto extra = next(std::chrono::milliseconds(150))) out.push_back(std::move(*extra));
  return out;
}

void PgStoreTest::save(WorkflowSnapshot& snapshot) { ok(run(store().save_snapshot(snapshot))); }

WorkflowSnapshot saved_step_by_step(std::string instance_id, std::string_view state,
                                    const std::function<void(const WorkflowSnapshot&)>& save) {
  auto s = at_task(std::move(instance_id), "a");
  save(s);
  s.mark_task_completed(tid("a"), b("out-a"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("b")}, kT0);
  save(s);
  s.mark_task_completed(tid("b"), b("out-b"), kT0);
  s.update_position(ExecutionPosition::AtTask{tid("c")}, kT0);
  save(s);
  if (state == "Paused") s.mark_paused(PauseRequest{"r", "p", kT0}, kT0);
  if (state == "Cancelled") s.mark_cancelled("r", "c", tid("c"), kT0);
  if (state == "Completed") s.mark_completed(b("final"), kT0);
  if (state == "Failed") s.mark_failed("boom", kT0);
  if (state != "InProgress") save(s);
  EXPECT_EQ(s.state.name(), state);
  return s;
}

WorkflowSnapshot PgStoreTest::stored_in_state(std::string instance_id, std::string_view state) {
  return saved_step_by_step(std::move(instance_id), state,
                            [this](const WorkflowSnapshot& s) { ok(run(store().save_snapshot(s))); });
}

}  // namespace tamzel::testing
