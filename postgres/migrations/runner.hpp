#pragma once
// The migration run: applies the schema versions a database lacks, in order,
// each in its own transaction, and records each in a bookkeeping table with
// the SHA-384 of its text, so that a version is applied once per database and
// a changed text is noticed. Concurrent runs against one database wait for
// each other on a session advisory lock derived from the database's name; a
// run that finds every version applied as this build has it reads that
// without the lock and changes nothing.
#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/base/async.hpp"
#include "postgres/client/connection.hpp"
#include "postgres/migrations/versions.hpp"
#include "postgres/pool/pool.hpp"

namespace tamzel::postgres {

inline constexpr std::string_view kMigrationTable = "tamzel_schema_migrations";

// CRC-32 (IEEE) of the name's bytes times 1026731422: any CRC-32 value times
// that factor fits a signed 64-bit integer, so the key is never negative.
std::int64_t migration_lock_key(std::string_view database_name);

using MigrationChecksum = std::array<std::uint8_t, 48>;
MigrationChecksum migration_checksum(std::string_view sql);

// Runs on the given connection. Failures are PgError::Migration whose text
// names the version at fault (and the database's error where there is one).
// A failed run keeps the advisory lock: it is a session lock, and ends when
// the connection closes.
Async<PgStatus> run_migrations(Connection& conn, std::span<const SchemaVersion> versions = schema_versions());

// The same on one connection taken from the pool; not getting one fails the
// run like any of its statements. The connection goes back to the pool
// afterwards, holding the lock still when the run failed: whoever gives up
// after a failed run closes the pool.
Async<PgStatus> run_migrations(Pool& pool, std::span<const SchemaVersion> versions = schema_versions());

}  // namespace tamzel::postgres
