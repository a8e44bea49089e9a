// Connection settings from a URL, without a server: TLS refusal, the fixed
// options, and the host plan that name resolution works from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "postgres/client/connect_settings.hpp"
#include "postgres/client/pg_types.hpp"

namespace tamzel::postgres {
namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ConnectSettings, AUrlOrEnvironmentDemandingTlsIsRefusedBeforeAnyConnection) {
  ScopedEnv clear("PGSSLMODE", nullptr);
  for (const char* mode : {"require", "verify-ca", "verify-full"}) {
    auto s = ConnectSettings::from_url(std::string("postgres://u@h/db?sslmode=") + mode);
    ASSERT_FALSE(s.ok()) << mode;
    EXPECT_EQ(s.error().display(), std::string("invalid connection settings: sslmode=") + mode +
                                       " demands a TLS connection, which this client does not support; use "
                                       "sslmode=disable");
  }
  {
    ScopedEnv env("PGSSLMODE", "verify-full");
    EXPECT_FALSE(ConnectSettings::from_url("postgres://u@h/db").ok());
    // The URL's own choice wins over the environment.
    EXPECT_TRUE(ConnectSettings::from_url("postgres://u@h/db?sslmode=disable").ok());
  }
  for (const char* mode : {"disable", "allow", "prefer"}) {
    auto s = ConnectSettings::from_url(std::string("postgres://u@h/db?sslmode=") + mode);
    ASSERT_TRUE(s.ok()) << mode;
    EXPECT_EQ(*s->find("sslmode"), "disable");
    EXPECT_EQ(*s->find("client_encoding"), "UTF8");
  }
}

TEST(ConnectSettings, OnlyWhatTheUrlNamesIsPassedOnSoLibpqKeepsItsEnvironmentDefaults) {
  auto s = ConnectSettings::from_url("postgresql://alice:s%40cret@db.example:6543/orders?application_name=app");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s->find("user"), "alice");
  EXPECT_EQ(*s->find("password"), "s@cret");
  EXPECT_EQ(*s->find("host"), "db.example");
  EXPECT_EQ(*s->find("port"), "6543");
  EXPECT_EQ(*s->find("dbname"), "orders");
  EXPECT_EQ(*s->find("application_name"), "app");
  auto bare = ConnectSettings::from_url("postgres://");
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->find("user"), nullptr);
  EXPECT_EQ(bare->find("password"), nullptr);  // left to PGPASSWORD or the password file

  auto bad = ConnectSettings::from_url("postgres://h/db?no_such_option=1");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, PgError::Kind::Config);
  EXPECT_EQ(bad.error().display(),
            "invalid connection settings: the connection URL has a query parameter libpq does not know at byte "
            "offset 16");
}

TEST(ConnectSettings, AUrlThatCannotBeParsedIsReportedWithoutQuotingIt) {
  // libpq quotes the whole URL, or the piece it choked on, in its own words
  // for these texts.
  const std::pair<const char*, const char*> cases[] = {
      {"postgres://u:hunter2@[::1/db",
       "the connection URL has an IPv6 address in brackets that is never closed: its \"[\" is at byte offset 21"},
      {"postgres://u:hunter2@[]/db", "the connection URL has an empty IPv6 address \"[]\" at byte offset 21"},
      {"postgres://u:hun%zzter2@h/db",
       "the connection URL has an invalid percent-encoding at byte offset 16 (\"%\" takes two hexadecimal digits; "
       "\"%\" itself is written %25)"},
      {"postgres://h/db?password=x%zz",
       "the connection URL has an invalid percent-encoding at byte offset 26 (\"%\" takes two hexadecimal digits; "
       "\"%\" itself is written %25)"},
  };
  for (const auto& [url, message] : cases) {
    auto s = ConnectSettings::from_url(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error().display(), std::string("invalid connection settings: ") + message) << url;
  }
}

// Texts libpq reads without complaint but could never connect with fail
// here, before the pool would retry them as an unreachable server; a NUL
// would otherwise end the text early and silently drop what follows.
TEST(ConnectSettings, TextsNoConnectionCouldUseAreRefusedBeforeConnecting) {
  ScopedEnv clear("PGPORT", nullptr);
  using namespace std::string_literals;
  const std::pair<std::string, std::string> refused[] = {
      {"postgres://u@h/t2\0x"s, "the connection URL contains a NUL character"},
      {"host=h dbname=t2\0x"s, "the connection URL contains a NUL character"},
      {"", "the connection URL is empty (postgres:// takes every setting from the environment)"},
      {" \t\n", "the connection URL is empty (postgres:// takes every setting from the environment)"},
      {"postgres://u@h:99999/db", "invalid port number: \"99999\" (a port is a number from 1 to 65535)"},
      {"postgres://u@h:0/db", "invalid port number: \"0\" (a port is a number from 1 to 65535)"},
      {"postgres://u@h/db?port=123456789012345678901",
       "invalid port number: \"123456789012345678901\" (a port is a number from 1 to 65535)"},
      {"postgres://u@a:1,b:70000/db", "invalid port number: \"70000\" (a port is a number from 1 to 65535)"},
  };
  for (const auto& [url, message] : refused) {
    auto s = ConnectSettings::from_url(url);
    ASSERT_FALSE(s.ok()) << url;
    EXPECT_EQ(s.error().kind, PgError::Kind::Config) << url;
    EXPECT_EQ(s.error().display(), "invalid connection settings: " + message) << url;
  }
  for (const char* url : {"postgres://u@h:65535/db", "postgres://u@h:1/db", "postgres://u@h/db?port=%20%2B05432",
                          "postgres://u@a:1,b/db", "postgres://"}) {
    EXPECT_TRUE(ConnectSettings::from_url(url).ok()) << url;
  }
  ScopedEnv env_port("PGPORT", "99999");
  EXPECT_FALSE(ConnectSettings::from_url("postgres://u@h/db").ok());
  EXPECT_TRUE(ConnectSettings::from_url("postgres://u@h:5432/db").ok());  // the URL's port wins
}

TEST(ConnectSettings, TheHostPlanLooksUpNamesOnlyAndPairsEachHostWithItsPort) {
  ScopedEnv h("PGHOST", nullptr);
  ScopedEnv a("PGHOSTADDR", nullptr);
  ScopedEnv p("PGPORT", nullptr);
  struct Case {
    const char* url;
    bool lookup;
    std::vector<std::pair<std::string, std::string>> host_port;  // targets' host and port
    std::vector<std::string> hostaddr;
  };
  const Case cases[] = {
      {"postgres://10.0.0.5:5433/db", false, {{"10.0.0.5", "5433"}}, {"10.0.0.5"}},
      {"postgres://[::1]/db", false, {{"::1", ""}}, {"::1"}},
      {"postgres:///db?host=/run/postgresql", false, {{"/run/postgresql", ""}}, {""}},
      {"postgres://db.example/db", true, {{"db.example", ""}}, {""}},
      {"postgres://a.example:1,10.0.0.9:2/db", true, {{"a.example", "1"}, {"10.0.0.9", "2"}}, {"", "10.0.0.9"}},
      {"postgres:///db", false, {}, {}},  // libpq's default socket
      {"postgres://name.example/db?hostaddr=10.1.1.1", false, {}, {}},
  };
  for (const Case& c : cases) {
    auto s = ConnectSettings::from_url(c.url);
    ASSERT_TRUE(s.ok()) << c.url;
    const HostPlan plan = plan_hosts(*s);
    EXPECT_EQ(plan.needs_lookup, c.lookup) << c.url;
    ASSERT_EQ(plan.targets.size(), c.host_port.size()) << c.url;
    for (std::size_t i = 0; i < plan.targets.size(); ++i) {
      EXPECT_EQ(plan.targets[i].host, c.host_port[i].first) << c.url;
      EXPECT_EQ(plan.targets[i].port, c.host_port[i].second) << c.url;
      EXPECT_EQ(plan.targets[i].hostaddr, c.hostaddr[i]) << c.url;
    }
  }
  ScopedEnv env_host("PGHOST", "from-env.example");
  auto s = ConnectSettings::from_url("postgres:///db");
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(plan_hosts(*s).needs_lookup);
}

TEST(ConnectSettings, ResolvedTargetsBecomeParallelHostAddressAndPortLists) {
  auto s = ConnectSettings::from_url("postgres://a.example:1,b.example:2/db");
  ASSERT_TRUE(s.ok());
  apply_targets(*s, {{"a.example", "::1", "1"}, {"a.example", "127.0.0.1", "1"}, {"b.example", "10.0.0.2", "2"}});
  EXPECT_EQ(*s->find("host"), "a.example,a.example,b.example");
  EXPECT_EQ(*s->find("hostaddr"), "::1,127.0.0.1,10.0.0.2");
  EXPECT_EQ(*s->find("port"), "1,1,2");
}

TEST(PgInterval, ADurationMustBeWholeMicrosecondsAndFitSixtyFourBitNanoseconds) {
  EXPECT_EQ(PgInterval::from_duration(Duration(2, 5000)), (PgInterval{2'000'005, 0, 0}));
  EXPECT_EQ(PgInterval::from_duration(Duration(0, 1)), std::nullopt);
  EXPECT_EQ(PgInterval::from_duration(Duration::from_secs(9'223'372'036)), (PgInterval{9'223'372'036'000'000, 0, 0}));
  EXPECT_EQ(PgInterval::from_duration(Duration::from_secs(9'223'372'037)), std::nullopt);
}

}  // namespace
}  // namespace tamzel::postgres
