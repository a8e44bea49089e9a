/*
 * Confirms the connected PostgreSQL server is of a supported major version. check_pg_version takes
 * a pool connection, reads server_version_num and passes the text to check_version_text. That
 * function parses it, emits a connect event naming the major version and rejects majors below
 * kMinimumMajorVersion. Each failure comes back as a BackendError value.
 */
#include "postgres/version.hpp"

#include <limits>

#include "core/log/log.hpp"
#include "postgres/error.hpp"

namespace tamzel::postgres {

namespace {
constexpr const char* kLogTarget = "tamzel_postgres::backend";
}

// Takes one optional leading '+' and then decimal digits only; "-5", " 5" and "" are rejected.
// Overflow is checked after each digit in 64 bits, so "4294967296" fails on its last digit.
Result<std::uint32_t, std::string> parse_server_version_num(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return Err(std::string("cannot parse integer from empty string"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err(std::string("invalid digit found in string"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) {
      return Err(std::string("number too large to fit in target type"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

Result<void, BackendError> check_version_text(std::string_view server_version_num, ConnectNews news) {
  auto number = parse_server_version_num(server_version_num);
  if (!number) {
    return Err(BackendError::backend("failed to parse server_version_num '" + std::string(server_version_num) +
                                     "': " + number.error()));
  }
  // PostgreSQL numbers its versions major * 10000 + minor.
  const std::uint32_t major = *number / 10000;
  // The event fires before the minimum check, so an unsupported server is still reported with its
  // version.
  TZ_CONNECT_EVENT(news, kLogTarget, "connected to PostgreSQL " + std::to_string(major), {"pg_version", major});
  if (major < kMinimumMajorVersion) {
    return Err(BackendError::backend("PostgreSQL " + std::to_string(major) + " is not supported (minimum: " +
                                     std::to_string(kMinimumMajorVersion) + ")"));
  }
  return {};
}

Async<Result<void, BackendError>> check_pg_version(Pool& pool, ConnectNews news) {
  auto conn = co_await pool.acquire();
  if (!conn) co_return Err(to_backend_error(conn.error()));
  auto rows = co_await (*conn)->query_one("SHOW server_version_num");
  if (!rows) co_return Err(to_backend_error(rows.error()));
  auto text = rows->get<std::string>(0, "server_version_num");
  if (!text) co_return Err(to_backend_error(text.error()));
  co_return check_version_text(*text, news);
}

}  // namespace tamzel::postgres
