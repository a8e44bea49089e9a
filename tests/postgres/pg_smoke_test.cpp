// Proves the database half of the pipeline: the throwaway cluster started by
// the test fixture accepts a libpq connection with a password login.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

// Returns the first line of the file named by TAMZEL_TEST_PG_URL_FILE, or an empty string when the
// variable is unset or the file cannot be read.
std::string cluster_url() {
  const char* file = std::getenv("TAMZEL_TEST_PG_URL_FILE");
  if (file == nullptr) return {};
  std::ifstream in(file);
  std::string url;
  std::getline(in, url);
  return url;
}

// Both deleters let unique_ptr release libpq objects on every exit, including the early return of
// a failed ASSERT.
struct ConnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};

TEST(PostgresSmoke, ConnectsAndQueriesServerVersion) {
  const std::string url = cluster_url();
  ASSERT_FALSE(url.empty()) << "no cluster URL; run through ctest";
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb((url + "?sslmode=disable").c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  // libpq reports versions 10 and later as major times 10000, so this requires server 13 or newer.
  EXPECT_GE(PQserverVersion(conn.get()), 130000);

  std::unique_ptr<PGresult, ResultDeleter> res(
      PQexec(conn.get(), "SELECT current_user, 1 + 1"));
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK) << PQerrorMessage(conn.get());
  // Results come back in text format, so the sum is compared as the string "2".
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 0), "tamzel");
  EXPECT_STREQ(PQgetvalue(res.get(), 0, 1), "2");
}

TEST(PostgresSmoke, PgcryptoIsAvailable) {
  std::unique_ptr<PGconn, ConnDeleter> conn(PQconnectdb((cluster_url() + "?sslmode=disable").c_str()));
  ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK) << PQerrorMessage(conn.get());
  std::unique_ptr<PGresult, ResultDeleter> res(PQexec(
      conn.get(), "SELECT 1 FROM pg_available_extensions WHERE name = 'pgcrypto'"));
  ASSERT_EQ(PQresultStatus(res.get()), PGRES_TUPLES_OK);
  // One row means pgcrypto can be installed on the cluster, not that it already is.
  EXPECT_EQ(PQntuples(res.get()), 1);
}

}  // namespace
