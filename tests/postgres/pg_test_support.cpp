#include "tests/postgres/pg_test_support.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "postgres/client/connection.hpp"

namespace tamzel::postgres::testing {

std::string cluster_url() {
  const char* file = std::getenv("TAMZEL_TEST_PG_URL_FILE");
  if (file == nullptr) return {};
  std::ifstream in(file);
  std::string url;
  std::getline(in, url);
  return url;
}

std::string with_database(std::string_view url, std::string_view database) {
  const std::size_t slash = url.rfind('/');
  return std::string(url.substr(0, slash + 1)) + std::string(database);
}

std::string with_password(std::string_view url, std::string_view password) {
  // postgres://user:password@host...
  const std::size_t scheme = url.find("://") + 3;
  const std::size_t colon = url.find(':', scheme);
  const std::size_t at = url.find('@', scheme);
  return std::string(url.substr(0, colon + 1)) + std::string(password) + std::string(url.substr(at));
}

std::string fresh_database_url(std::string_view tag) {
  static std::atomic<int> counter{0};
  const std::string name =
      "t_" + std::string(tag) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter.fetch_add(1));
  const std::string url = cluster_url();
  TestRuntime rt;
  const bool created = rt.run([&]() -> Async<bool> {
    auto settings = ConnectSettings::from_url(url);
    if (!settings) co_return false;
    auto conn = co_await Connection::open(*settings, deadline_after(Duration::from_secs(30)));
    if (!conn) co_return false;
    co_return static_cast<bool>(co_await (*conn)->execute("CREATE DATABASE " + name));
  }());
  if (!created) throw std::runtime_error("cannot create test database " + name);
  return with_database(url, name);
}

std::string load_of_megabytes(std::size_t megabytes) { return std::string(megabytes * 1'000'000, 'x'); }

bool given_up_after_spells(std::string_view message, Duration bound, unsigned at_least) {
  // Far more spells than any test waits through.
  constexpr unsigned kMostSpells = 10'000;
  Duration given;
  for (unsigned spells = 1; spells <= kMostSpells; ++spells) {
    given = given.saturating_add(bound);
    if (spells >= at_least &&
        message == "the server did not answer within " + given.debug_text() + "; the connection was given up") {
      return true;
    }
  }
  return false;
}

}  // namespace tamzel::postgres::testing
