// The client against a real server: logins, typed values in both
// directions, server errors, statements cut off by a timeout, scripts,
// notifications and name resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "postgres/client/connection.hpp"
#include "postgres/client/listen.hpp"
#include "tests/postgres/pg_test_support.hpp"

namespace tamzel::postgres {
namespace {

using testing::TestRuntime;
using namespace boost::asio::experimental::awaitable_operators;

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = testing::cluster_url();
    ASSERT_FALSE(url_.empty()) << "no cluster URL; run through ctest";
  }

  PgResult<std::unique_ptr<Connection>> open(const std::string& url) {
    return rt_.run([&]() -> Async<PgResult<std::unique_ptr<Connection>>> {
      auto settings = ConnectSettings::from_url(url);
      if (!settings) co_return Err(settings.error());
      co_return co_await Connection::open(*settings, deadline_after(Duration::from_secs(30)));
    }());
  }

  std::unique_ptr<Connection> connect() {
    auto conn = open(url_);
    EXPECT_TRUE(conn.ok()) << (conn.ok() ? "" : conn.error().display());
    return conn.ok() ? std::move(*conn) : nullptr;
  }

  PgResult<QueryResult> query(Connection& conn, std::string sql, Params params = Params()) {
    return rt_.run(conn.query(sql, params));
  }

  // Sends the value as $1 and reads back what the server saw: the value
  // itself and the type it was bound as.
  template <class T>
  std::pair<T, std::string> echo(Connection& conn, const T& value) {
    auto rows = query(conn, "SELECT $1 AS v, pg_typeof($1)::text AS t", Params(value));
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().display());
    if (!rows.ok()) return {};
    auto v = rows->get<T>(0, "v");
    auto t = rows->get<std::string>(0, "t");
    EXPECT_TRUE(v.ok()) << (v.ok() ? "" : v.error().display());
    return {v.ok() ? *v : T{}, t.ok() ? *t : ""};
  }

  TestRuntime rt_;
  std::string url_;
};

TEST_F(ClientTest, PasswordLoginSucceedsAndAWrongPasswordIsAFinalRefusal) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto rows = query(*conn, "SELECT current_user::text");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->get<std::string>(0, 0), "tamzel");
  EXPECT_GE(conn->server_version(), 130000);

  auto refused = open(testing::with_password(url_, "wrong"));
  ASSERT_FALSE(refused.ok());
  // A refused login must not be retried until a deadline: it is Connect, not Io.
  EXPECT_EQ(refused.error().kind, PgError::Kind::Connect);
  EXPECT_NE(refused.error().message.find("password authentication failed"), std::string::npos)
      << refused.error().message;
}

// libpq and the server quote what libpq read from the text when a
// connection fails: a piece of a password it took for a port, or a
// password inside a database name it passes on, is masked there, and the
// message still says what went wrong.
TEST_F(ClientTest, AConnectionFailureQuotesNoPieceOfAPassword) {
  struct Case {
    std::string url;
    std::string says;
  };
  const Case cases[] = {
      // libpq reads no user information before a "/": "QZ7" is the port.
      {"postgres://tamzel:QZ7/JK9XV@127.0.0.1/db?hostaddr=127.0.0.1",
       "invalid integer value \"********\" for connection option \"port\""},
      // A database name libpq would expand, as a URL or as keyword text.
      {testing::with_database(url_, "postgresql%3A%2F%2Fapp%3AQZ7JK9XV%40h%2Fdb"),
       "database \"postgresql://app:********@h/db\" does not exist"},
      {testing::with_database(url_, "host%3Dh%20Pwd%3DQZ7JK9XV"), "database \"host=h Pwd=********\" does not exist"},
  };
  for (const Case& c : cases) {
    auto refused = open(c.url);
    ASSERT_FALSE(refused.ok()) << c.url;
    EXPECT_NE(refused.error().message.find(c.says), std::string::npos) << refused.error().message;
    for (const char* piece : {"QZ7", "JK9XV"}) {
      EXPECT_EQ(refused.error().display().find(piece), std::string::npos) << refused.error().display();
    }
  }
}

TEST_F(ClientTest, APasswordTheUrlLeavesOutComesFromTheEnvironmentOrThePasswordFile) {
  // postgres://user:password@host:port/db
  const std::size_t scheme = url_.find("://") + 3;
  const std::size_t colon = url_.find(':', scheme);
  const std::size_t at = url_.find('@');
  const std::size_t port_colon = url_.find(':', at);
  const std::size_t slash = url_.find('/', port_colon);
  const std::string user = url_.substr(scheme, colon - scheme);
  const std::string password = url_.substr(colon + 1, at - colon - 1);
  const std::string host = url_.substr(at + 1, port_colon - at - 1);
  const std::string port = url_.substr(port_colon + 1, slash - port_colon - 1);
  const std::string without_password = url_.substr(0, colon) + url_.substr(at);

  const std::string passfile = ::testing::TempDir() + "tamzel_pgpass_" + std::to_string(::getpid());
  {
    std::ofstream out(passfile);
    out << host << ":" << port << ":*:" << user << ":" << password << "\n";
  }
  ::chmod(passfile.c_str(), 0600);  // libpq ignores a password file others can read

  ASSERT_EQ(::setenv("PGPASSWORD", password.c_str(), 1), 0);
  auto from_env = open(without_password);
  EXPECT_TRUE(from_env.ok()) << from_env.error().display();
  ::unsetenv("PGPASSWORD");

  ASSERT_EQ(::setenv("PGPASSFILE", passfile.c_str(), 1), 0);
  auto from_file = open(without_password);
  EXPECT_TRUE(from_file.ok()) << from_file.error().display();
  ::unsetenv("PGPASSFILE");
  std::remove(passfile.c_str());

  auto without = open(without_password);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error().kind, PgError::Kind::Connect) << without.error().display();
}

TEST_F(ClientTest, EveryParameterTypeRoundTripsWithItsOwnType) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  for (const std::string s : {"", "plain", "ünïcødé ✓", "it's \"quoted\""}) {
    EXPECT_EQ(echo(*conn, s), std::make_pair(s, std::string("text")));
  }
  for (const Bytes& b : {Bytes{}, Bytes{0, 1, 2, 255, 0}, to_bytes("\\x00")}) {
    EXPECT_EQ(echo(*conn, b), std::make_pair(b, std::string("bytea")));
  }
  for (std::int16_t v : {std::int16_t(-32768), std::int16_t(0), std::int16_t(32767)}) {
    EXPECT_EQ(echo(*conn, v), std::make_pair(v, std::string("smallint")));
  }
  for (std::int32_t v : {INT32_MIN, -1, INT32_MAX}) {
    EXPECT_EQ(echo(*conn, v), std::make_pair(v, std::string("integer")));
  }
  for (std::int64_t v : {INT64_MIN, std::int64_t(1) << 40, INT64_MAX}) {
    EXPECT_EQ(echo(*conn, v), std::make_pair(v, std::string("bigint")));
  }
  for (double v : {0.1, -2.5e300, 1.0 / 3.0, std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(echo(*conn, v), std::make_pair(v, std::string("double precision")));
  }
  for (bool v : {true, false}) EXPECT_EQ(echo(*conn, v), std::make_pair(v, std::string("boolean")));

  // Microseconds survive; finer digits are dropped toward the past, before
  // and after the server's epoch of 2000-01-01 alike.
  const std::pair<UtcInstant, UtcInstant> instants[] = {
      {UtcInstant::from_unix(1'700'000'000, 123'456'000), UtcInstant::from_unix(1'700'000'000, 123'456'000)},
      {UtcInstant::from_unix(1'700'000'000, 999'999'999), UtcInstant::from_unix(1'700'000'000, 999'999'000)},
      {UtcInstant::from_unix(-1, 500'000'000), UtcInstant::from_unix(-1, 500'000'000)},
      {UtcInstant::from_unix(0), UtcInstant::from_unix(0)},
  };
  for (const auto& [sent, seen] : instants) {
    EXPECT_EQ(echo(*conn, sent), std::make_pair(seen, std::string("timestamp with time zone")))
        << sent.rfc3339_z();
  }
  // The server reads the bound instant as the same point in time.
  auto epoch = query(*conn, "SELECT EXTRACT(EPOCH FROM $1)::text", Params(UtcInstant::from_unix(1'700'000'000, 250'000'000)));
  ASSERT_TRUE(epoch.ok());
  EXPECT_EQ(*epoch->get<std::string>(0, 0), "1700000000.250000");

  const PgInterval interval = *PgInterval::from_duration(Duration(90, 1'500'000));
  EXPECT_EQ(echo(*conn, interval), std::make_pair(interval, std::string("interval")));
  auto interval_text = query(*conn, "SELECT $1::text", Params(interval));
  ASSERT_TRUE(interval_text.ok());
  EXPECT_EQ(*interval_text->get<std::string>(0, 0), "00:01:30.0015");

  for (const auto& tags : {std::vector<std::string>{}, std::vector<std::string>{"a", "b,c", "\"q\"", ""}}) {
    EXPECT_EQ(echo(*conn, tags), std::make_pair(tags, std::string("text[]")));
  }
  const std::vector<Bytes> blobs = {Bytes{1}, Bytes{}, Bytes{0, 0}};
  EXPECT_EQ(echo(*conn, blobs), std::make_pair(blobs, std::string("bytea[]")));
  const TaskId id = TaskId::from("step");
  EXPECT_EQ(echo(*conn, id), std::make_pair(id, std::string("bytea")));

  // A NULL keeps its type and reads back as an empty optional.
  auto nulls = query(*conn, "SELECT $1 AS a, pg_typeof($1)::text AS at, $2 AS b, pg_typeof($2)::text AS bt",
                     Params(std::optional<UtcInstant>{}, std::optional<std::int64_t>{}));
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls->get<std::optional<UtcInstant>>(0, "a"), std::nullopt);
  EXPECT_EQ(*nulls->get<std::string>(0, "at"), "timestamp with time zone");
  EXPECT_EQ(*nulls->get<std::optional<std::int64_t>>(0, "b"), std::nullopt);
  EXPECT_EQ(*nulls->get<std::string>(0, "bt"), "bigint");
}

TEST_F(ClientTest, ColumnsOfAnotherTypeOrNullAreDecodeErrorsNotMisreadValues) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  auto rows = query(*conn, "SELECT 7::int4 AS n, NULL::text AS missing, 'infinity'::timestamptz AS forever");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*rows->get<std::int32_t>(0, "n"), 7);
  const auto wrong = rows->get<std::int64_t>(0, "n");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().kind, PgError::Kind::Decode);
  const auto null = rows->get<std::string>(0, "missing");
  ASSERT_FALSE(null.ok());
  EXPECT_EQ(null.error().display(), "error decoding column: unexpected NULL in column \"missing\"");
  EXPECT_FALSE(rows->get<std::string>(0, "absent").ok());
  EXPECT_FALSE(rows->get<std::int32_t>(1, 0).ok());
  EXPECT_EQ(*rows->get<UtcInstant>(0, "forever"), UtcInstant::max());
}

TEST_F(ClientTest, ServerErrorsCarryTheirStateAndLeaveTheConnectionUsable) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  ASSERT_TRUE(rt_.run(conn->execute("CREATE TEMP TABLE t (id int PRIMARY KEY)")).ok());
  ASSERT_TRUE(query(*conn, "INSERT INTO t VALUES ($1)", Params(std::int32_t{1})).ok());
  auto duplicate = query(*conn, "INSERT INTO t VALUES ($1)", Params(std::int32_t{1}));
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind, PgError::Kind::Server);
  EXPECT_EQ(duplicate.error().sqlstate, "23505");
  EXPECT_EQ(duplicate.error().display(),
            "error returned from database: duplicate key value violates unique constraint \"t_pkey\"");
  EXPECT_TRUE(conn->is_reusable());

  // A script stops at its first failing statement and reports it.
  auto script = rt_.run(conn->execute("INSERT INTO t VALUES (2); SELECT 1/0; INSERT INTO t VALUES (3)"));
  ASSERT_FALSE(script.ok());
  EXPECT_EQ(script.error().sqlstate, "22012");
  auto count = query(*conn, "SELECT count(*) FROM t");
  ASSERT_TRUE(count.ok());
  // The failed script ran as one implicit transaction: nothing of it stayed.
  EXPECT_EQ(*count->get<std::int64_t>(0, 0), 1);

  auto none = rt_.run(conn->query_one("SELECT 1 WHERE false"));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().display(), "no rows returned by a query that expected to return at least one row");
  EXPECT_EQ(query(*conn, "UPDATE t SET id = id + 10")->affected_rows(), 1u);
}

// A statement owns its text and parameters from the moment it is made, so
// one made now and run later (started in the background, say) runs what it
// was given, whatever the caller did with its text and parameters meanwhile.
TEST_F(ClientTest, AStatementRunsWhatItWasMadeWithThoughTheCallerChangesItsTextAndParametersBeforeItRuns) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  std::string text = "SELECT $1::text AS v";
  Params params(std::string("given"));
  std::string script = "CREATE TEMP TABLE owned AS SELECT 'given'::text AS v";
  std::string channel = "owned channel";
  auto rows = conn->query(text, params);
  auto row = conn->query_one(text, params);
  auto created = conn->execute(script);
  auto subscribed = listen(*conn, channel);
  // Texts that are no statement or another channel, and a parameter the
  // statement has no place for.
  for (std::string* changed : {&text, &script, &channel}) changed->assign(changed->size(), '?');
  params.add(std::string("extra"));

  for (auto* made : {&rows, &row}) {
    auto answer = rt_.run(std::move(*made));
    ASSERT_TRUE(answer.ok()) << answer.error().display();
    EXPECT_EQ(*answer->get<std::string>(0, "v"), "given");
  }
  auto ran = rt_.run(std::move(created));
  ASSERT_TRUE(ran.ok()) << ran.error().display();
  EXPECT_EQ(*query(*conn, "SELECT v FROM owned")->get<std::string>(0, 0), "given");
  ASSERT_TRUE(rt_.run(std::move(subscribed)).ok());
  ASSERT_TRUE(query(*conn, "SELECT pg_notify('owned channel', 'heard')").ok());
  auto heard = rt_.run(conn->next_notification(deadline_after(Duration::from_secs(10))));
  ASSERT_TRUE(heard.ok() && *heard) << (heard.ok() ? "nothing came" : heard.error().display());
  EXPECT_EQ((*heard)->payload, "heard");
}

TEST_F(ClientTest, NotificationsArriveInOrderAndAWaitCanBeAbandonedSafely) {
  auto listener = connect();
  auto sender = connect();
  ASSERT_TRUE(listener && sender);
  ASSERT_TRUE(rt_.run(listen(*listener, "tamzel test channel")).ok());

  // Nothing sent yet: a wait raced against a short timer loses, and the
  // connection stays fit to wait again.
  const bool timed_out = rt_.run([&]() -> Async<bool> {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    auto first = co_await (listener->next_notification(deadline_after(Duration::from_secs(3600))) ||
                           timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return first.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  EXPECT_TRUE(listener->is_reusable());
  // A wait with a limit of its own ends with nothing, as a quiet channel.
  auto quiet = rt_.run(listener->next_notification(deadline_after(Duration::from_millis(50))));
  ASSERT_TRUE(quiet.ok()) << quiet.error().display();
  EXPECT_FALSE(*quiet);
  EXPECT_TRUE(listener->is_reusable());

  ASSERT_TRUE(query(*sender, "SELECT pg_notify($1, $2)", Params("tamzel test channel", "first")).ok());
  ASSERT_TRUE(query(*sender, "SELECT pg_notify($1, $2)", Params("tamzel test channel", "second")).ok());
  ASSERT_TRUE(query(*sender, "SELECT pg_notify($1, $2)", Params("other", "ignored")).ok());
  for (const char* expected : {"first", "second"}) {
    auto n = rt_.run(listener->next_notification(deadline_after(Duration::from_secs(30))));
    ASSERT_TRUE(n.ok() && *n) << (n.ok() ? "nothing came" : n.error().display());
    EXPECT_EQ((*n)->channel, "tamzel test channel");
    EXPECT_EQ((*n)->payload, expected);
    EXPECT_EQ((*n)->sender_pid, sender->backend_pid());
  }
}

TEST_F(ClientTest, SessionsAskForTcpKeepalivesUnlessTheUrlChoosesItsOwn) {
  auto conn = connect();
  ASSERT_TRUE(conn);
  for (const auto& [key, value] : {std::pair{"keepalives", "1"}, std::pair{"keepalives_idle", "30"},
                                   std::pair{"keepalives_interval", "10"}, std::pair{"keepalives_count", "3"}}) {
    EXPECT_EQ(conn->option(key), std::optional<std::string>(value)) << key;
  }
  auto own = open(url_ + "?keepalives_idle=7&keepalives=0");
  ASSERT_TRUE(own.ok()) << own.error().display();
  EXPECT_EQ((*own)->option("keepalives"), std::optional<std::string>("0"));
  EXPECT_EQ((*own)->option("keepalives_idle"), std::optional<std::string>("7"));
  EXPECT_EQ((*own)->option("keepalives_interval"), std::optional<std::string>("10"));
}

TEST_F(ClientTest, AHostNameIsResolvedByUsAndHandedToLibpqAsAnAddress) {
  const std::size_t at = url_.find('@');
  const std::size_t colon = url_.find(':', at);
  const std::string by_name = url_.substr(0, at + 1) + "localhost" + url_.substr(colon);
  auto conn = open(by_name);
  ASSERT_TRUE(conn.ok()) << conn.error().display();
  // libpq only looks a name up itself (blocking, inside PQconnectPoll) when
  // it has no hostaddr; it was given one, and kept the name beside it.
  EXPECT_EQ((*conn)->option("host"), std::optional<std::string>("localhost"));
  const auto addr = (*conn)->option("hostaddr");
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->find("127.0.0.1"), std::string::npos) << *addr;

  auto unknown = open(url_.substr(0, at + 1) + "no-such-host.invalid" + url_.substr(colon));
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind, PgError::Kind::Io);
  EXPECT_NE(unknown.error().message.find("could not translate host name \"no-such-host.invalid\""),
            std::string::npos)
      << unknown.error().message;
}

TEST_F(ClientTest, AConnectionTheServerDroppedDoesNotBlindItsSuccessorWhenItGoes) {
  auto lost = connect();
  auto sender = connect();
  ASSERT_TRUE(lost && sender);
  ASSERT_TRUE(rt_.run(listen(*lost, "dropped")).ok());
  ASSERT_TRUE(query(*sender, "SELECT pg_terminate_backend($1)", Params(lost->backend_pid())).ok());
  ASSERT_FALSE(rt_.run(lost->next_notification(deadline_after(Duration::from_secs(30)))).ok());

  // libpq closed the dropped socket; the next connection is likely to get
  // its number, and must still be woken after the dropped one is gone.
  auto next = connect();
  ASSERT_TRUE(next);
  ASSERT_TRUE(rt_.run(listen(*next, "dropped")).ok());
  lost.reset();
  // The notification is sent while the new connection already waits, so
  // only the reactor can wake it. Both ends are awaited, so that no
  // statement is still under way when the connections go.
  const auto heard = rt_.run([&]() -> Async<std::optional<std::string>> {
    auto send = [&]() -> Async<void> {
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      (void)co_await sender->query("SELECT pg_notify('dropped', 'still heard')");
    };
    auto heard = co_await (send() && next->next_notification(deadline_after(Duration::from_secs(10))));
    if (!heard || !*heard) co_return std::nullopt;
    co_return (*heard)->payload;
  }());
  EXPECT_EQ(heard, "still heard");
}

// A prepare can fail after the server stored its statement: a statement
// timeout that fires between the parse and the Sync is raised at the Sync,
// and a prepared statement outlives the failed transaction. The server checks
// for the timeout once more right before it stores a statement, so a long
// parse is refused before it is stored and only the short stretch after that
// check remains; the first statements of a fresh session, with the server's
// caches cold, take about as long as a timeout of a few milliseconds, and
// some of them fail in that stretch. Once the timeout is lifted, every
// statement on every such session goes through: those that failed, those
// that did not, and new ones.
//
// Lifting the timeout races it too. A SET cancelled by it has no effect and
// is sent again. A SET that went through may still leave one timeout behind:
// one that fired after the SET had run but before the server stopped its
// timer. The server reports that one at the start of the session's next
// statement, and then never again, since the timeout is off. So the first
// statement after the lift may fail with a statement timeout, once; every
// other failure, and a second one, is a fault of the session.
TEST_F(ClientTest, AStatementTimedOutAfterTheServerStoredItLeavesTheSessionWhole) {
  const std::vector<std::string> statements = {
      "SELECT count(*) FROM pg_class WHERE relnamespace = $1::oid",
      "SELECT n.nspname FROM pg_namespace n JOIN pg_class c ON c.relnamespace = n.oid WHERE c.oid = $1::oid",
      "SELECT count(*) FROM pg_attribute WHERE attrelid = $1::oid AND NOT attisdropped",
  };
  const std::string later = "SELECT $1::int8 + 1";
  const std::string kQueryCanceled = "57014";
  constexpr int kSessions = 200;
  for (int n = 0; n < kSessions; ++n) {
    const std::string timeout = std::to_string(1 + n % 5) + "ms";
    SCOPED_TRACE("session " + std::to_string(n) + ", statement_timeout " + timeout);
    auto conn = open(url_ + "?options=-c%20statement_timeout%3D" + timeout);
    ASSERT_TRUE(conn.ok()) << conn.error().display();
    // Any of these may be cancelled.
    for (const std::string& statement : statements) (void)query(**conn, statement, Params(std::int64_t{11}));

    // Bounded only so that a SET that can never win fails the test
    // instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    PgStatus lifted = rt_.run((*conn)->execute("SET statement_timeout = 0"));
    while (!lifted && lifted.error().sqlstate == kQueryCanceled && std::chrono::steady_clock::now() < give_up) {
      lifted = rt_.run((*conn)->execute("SET statement_timeout = 0"));
    }
    ASSERT_TRUE(lifted.ok()) << lifted.error().display();

    bool first = true;
    for (const std::string& statement : statements) {
      auto rows = query(**conn, statement, Params(std::int64_t{11}));
      if (first && !rows.ok() && rows.error().sqlstate == kQueryCanceled) {
        rows = query(**conn, statement, Params(std::int64_t{11}));
      }
      first = false;
      ASSERT_TRUE(rows.ok()) << statement << ": " << rows.error().display();
    }
    auto rows = query(**conn, later, Params(std::int64_t{41}));
    ASSERT_TRUE(rows.ok()) << rows.error().display();
    EXPECT_EQ(*rows->get<std::int64_t>(0, 0), 42);
    EXPECT_TRUE((*conn)->is_reusable());
  }
}

}  // namespace
}  // namespace tamzel::postgres
