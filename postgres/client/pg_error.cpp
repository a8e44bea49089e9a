#include "postgres/client/pg_error.hpp"

#include <cstring>

namespace tamzel::postgres {

PgError PgError::row_not_found() {
  return {Kind::RowNotFound, "no rows returned by a query that expected to return at least one row", {}, {}, {}};
}

PgError PgError::pool_timeout(std::string last_failure) {
  std::string m = "pool timed out while waiting for an open connection";
  // The last failure is what an operator needs to fix a start-up that never
  // got a connection (wrong port, server down); without it the text says
  // only that time ran out.
  if (!last_failure.empty()) m += " (last connection attempt: " + last_failure + ")";
  return {Kind::PoolTimeout, std::move(m), {}, {}, {}};
}

PgError PgError::pool_closed() {
  return {Kind::PoolClosed, "attempted to acquire a connection on a closed pool", {}, {}, {}};
}

std::string PgError::display() const {
  switch (kind) {
    case Kind::Config: return "invalid connection settings: " + message;
    case Kind::Server: return "error returned from database: " + message;
    case Kind::Decode: return "error decoding column: " + message;
    case Kind::Migration: return "migration failed: " + message;
    case Kind::Connect:
    case Kind::Io:
    case Kind::RowNotFound:
    case Kind::PoolTimeout:
    case Kind::PoolClosed: return message;
  }
  return message;
}

std::string trim_libpq_message(const char* message) {
  if (message == nullptr) return {};
  std::size_t n = std::strlen(message);
  while (n > 0 && (message[n - 1] == '\n' || message[n - 1] == ' ' || message[n - 1] == '\t')) --n;
  return std::string(message, n);
}

}  // namespace tamzel::postgres
