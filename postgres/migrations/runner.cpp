/*
 * Brings a database up to this build's schema versions. A read without the lock first decides
 * whether there is anything to do. Otherwise the run takes a session advisory lock keyed by the
 * database's name and creates the bookkeeping table if it is absent. It then refuses to go on past
 * a version recorded as failed, a recorded version this build lacks, or a recorded version whose
 * text changed. Each missing version is applied in its own transaction together with its record,
 * and its timing is written afterwards. Every failure comes back as a migration error, and only a
 * run that reaches its end releases the lock.
 */
#include "postgres/migrations/runner.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include <boost/crc.hpp>

#include "core/base/fork_gate.hpp"

namespace tamzel::postgres {

namespace {

// Replaces every "%" with kMigrationTable and copies each other character, so "SELECT version FROM
// %" becomes "SELECT version FROM tamzel_schema_migrations"; a statement passed here cannot hold a
// literal "%".
std::string bookkeeping(std::string_view sql_with_table) {
  // The statements below name the table through one placeholder so the name
  // lives in one place.
  std::string out;
  for (std::size_t i = 0; i < sql_with_table.size(); ++i) {
    if (sql_with_table[i] == '%') {
      out += kMigrationTable;
    } else {
      out += sql_with_table[i];
    }
  }
  return out;
}

PgError failed(std::string description) { return PgError::migration(std::move(description)); }
// Keeps only the database error's display text, so every failure of the run is of the one
// migration kind.
PgError failed(const PgError& db) { return PgError::migration(db.display()); }

std::string version_text(std::int64_t v) { return "migration " + std::to_string(v); }

constexpr std::string_view kTableExists = "SELECT to_regclass($1) IS NOT NULL";

// Whether the database holds exactly this build's versions, each applied
// whole and unchanged. Read without the lock: most starts meet a database
// that is up to date, and then two statements are all the run costs. Any
// other finding is left to the run under the lock, which reports it.
Async<PgResult<bool>> up_to_date(Connection& conn, std::span<const SchemaVersion> versions) {
  auto present = co_await conn.query(kTableExists, Params(std::string(kMigrationTable)));
  if (!present) co_return Err(present.error());
  auto exists = present->get<bool>(0, 0);
  if (!exists) co_return Err(exists.error());
  // No table means no version is recorded, so the locked run, which creates the table, has work to
  // do.
  if (!*exists) co_return false;
  auto rows = co_await conn.query(bookkeeping("SELECT version, checksum, success FROM % ORDER BY version"));
  if (!rows) co_return Err(rows.error());
  // One row more or fewer than this build has versions already means work or an error. Equal
  // counts with each row matching a version means a match, since version is the table's primary
  // key.
  if (rows->rows() != static_cast<int>(versions.size())) co_return false;
  for (int r = 0; r < rows->rows(); ++r) {
    auto v = rows->get<std::int64_t>(r, 0);
    auto sum = rows->get<Bytes>(r, 1);
    auto success = rows->get<bool>(r, 2);
    // A row that cannot be read or that records a failure is not reported here; the locked run
    // reads it again and reports it.
    if (!v || !sum || !success || !*success) co_return false;
    const auto version = std::find_if(versions.begin(), versions.end(),
                                      [&](const SchemaVersion& s) { return s.version == *v; });
    if (version == versions.end()) co_return false;
    const MigrationChecksum checksum = migration_checksum(version->sql);
    if (*sum != Bytes(checksum.begin(), checksum.end())) co_return false;
  }
  co_return true;
}

}  // namespace

std::int64_t migration_lock_key(std::string_view database_name) {
  boost::crc_32_type crc;
  crc.process_bytes(database_name.data(), database_name.size());
  // Example: a CRC of 1 gives key 1026731422. Even the largest CRC, 4294967295, times the factor
  // stays below 2^63.
  return static_cast<std::int64_t>(crc.checksum()) * 1026731422;
}

MigrationChecksum migration_checksum(std::string_view sql) {
  MigrationChecksum out{};
  unsigned int len = 0;
  fork_gate::Inside inside;  // the digest is looked up in OpenSSL's locked tables
  // SHA-384 writes 48 bytes, which fill the array exactly; len receives that count and is not
  // read.
  EVP_Digest(sql.data(), sql.size(), out.data(), &len, EVP_sha384(), nullptr);
  return out;
}

Async<PgStatus> run_migrations(Connection& conn, std::span<const SchemaVersion> versions) {
  auto current = co_await up_to_date(conn, versions);
  if (!current) co_return Err(failed(current.error()));
  // The common case takes no lock and writes nothing.
  if (*current) co_return PgStatus();

  auto name = co_await conn.query_one("SELECT current_database()");
  if (!name) co_return Err(failed(name.error()));
  auto database = name->get<std::string>(0, 0);
  if (!database) co_return Err(failed(database.error()));
  const std::int64_t key = migration_lock_key(*database);

  // Waits while another starter migrates the same database.
  if (auto locked = co_await conn.query("SELECT pg_advisory_lock($1)", Params(key)); !locked) {
    co_return Err(failed(locked.error()));
  }

  // CREATE TABLE IF NOT EXISTS needs the right to create tables even where
  // the table is there already, so asking first lets a role that may only
  // read and write use a database someone else migrated.
  auto present = co_await conn.query(kTableExists, Params(std::string(kMigrationTable)));
  if (!present) co_return Err(failed(present.error()));
  auto exists = present->get<bool>(0, 0);
  if (!exists) co_return Err(failed(exists.error()));
  if (!*exists) {
    if (auto created = co_await conn.execute(bookkeeping(R"sql(CREATE TABLE IF NOT EXISTS % (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMPTZ NOT NULL DEFAULT now(),
    success BOOLEAN NOT NULL,
    checksum BYTEA NOT NULL,
    execution_time BIGINT NOT NULL
))sql"));
        !created) {
      co_return Err(failed(created.error()));
    }
  }

  // The lowest version recorded as failed stops the run, and the lock stays with this session.
  auto dirty = co_await conn.query(bookkeeping("SELECT version FROM % WHERE NOT success ORDER BY version LIMIT 1"));
  if (!dirty) co_return Err(failed(dirty.error()));
  if (dirty->rows() > 0) {
    auto v = dirty->get<std::int64_t>(0, 0);
    if (!v) co_return Err(failed(v.error()));
    co_return Err(failed(version_text(*v) + " was partially applied; fix the database and remove its row from " +
                         std::string(kMigrationTable) + " before starting again"));
  }

  auto rows = co_await conn.query(bookkeeping("SELECT version, checksum FROM % ORDER BY version"));
  if (!rows) co_return Err(failed(rows.error()));
  std::map<std::int64_t, Bytes> applied;
  for (int r = 0; r < rows->rows(); ++r) {
    auto v = rows->get<std::int64_t>(r, 0);
    auto sum = rows->get<Bytes>(r, 1);
    if (!v) co_return Err(failed(v.error()));
    if (!sum) co_return Err(failed(sum.error()));
    // A recorded version this build does not list stops the run before any version is applied.
    const bool known = std::any_of(versions.begin(), versions.end(),
                                   [&](const SchemaVersion& s) { return s.version == *v; });
    if (!known) {
      co_return Err(failed(version_text(*v) +
                           " was previously applied but is unknown to this build (a newer build wrote it)"));
    }
    applied.emplace(*v, std::move(*sum));
  }

  for (const SchemaVersion& version : versions) {
    const MigrationChecksum checksum = migration_checksum(version.sql);
    const Bytes checksum_bytes(checksum.begin(), checksum.end());
    if (auto it = applied.find(version.version); it != applied.end()) {
      // Compares the stored SHA-384 with this build's text, so an edited version fails the run
      // even when later versions are still to apply.
      if (it->second != checksum_bytes) {
        co_return Err(failed(version_text(version.version) + " was previously applied but has been modified"));
      }
      continue;
    }

    const auto started = Clock::now();
    PgStatus step = co_await conn.execute("BEGIN");
    // Each step runs only if the one before it succeeded. The version's SQL and its record commit
    // together, so a version that fails leaves no row behind. The -1 stands until the timing
    // update below.
    if (step) step = co_await conn.execute(version.sql);
    if (step) {
      auto recorded = co_await conn.query(
          bookkeeping("INSERT INTO % (version, description, success, checksum, execution_time) "
                      "VALUES ($1, $2, TRUE, $3, -1)"),
          Params(version.version, version.description, checksum_bytes));
      if (!recorded) step = Err(std::move(recorded).error());
    }
    if (step) step = co_await conn.execute("COMMIT");
    if (!step) {
      // The version's own error is what matters; a failing ROLLBACK (the
      // connection is gone) adds nothing to it.
      if (conn.in_transaction()) (void)co_await conn.execute("ROLLBACK");
      co_return Err(failed("while executing " + version_text(version.version) + " (" +
                           std::string(version.description) + "): " + step.error().display()));
    }
    // Measures from before BEGIN to after COMMIT, in nanoseconds.
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    // Runs after the commit, so if it fails the version stays applied with execution_time -1.
    if (auto timed = co_await conn.query(bookkeeping("UPDATE % SET execution_time = $1 WHERE version = $2"),
                                         Params(static_cast<std::int64_t>(elapsed), version.version));
        !timed) {
      co_return Err(failed(timed.error()));
    }
  }

  // Reached only when every version is applied or was already recorded as this build has it.
  if (auto unlocked = co_await conn.query("SELECT pg_advisory_unlock($1)", Params(key)); !unlocked) {
    co_return Err(failed(unlocked.error()));
  }
  co_return PgStatus();
}

Async<PgStatus> run_migrations(Pool& pool, std::span<const SchemaVersion> versions) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return Err(failed(conn.error()));
  // The connection goes back to the pool when conn leaves scope, after the run has finished.
  co_return co_await run_migrations(**conn, versions);
}

}  // namespace tamzel::postgres
