#pragma once
// The server version check of a backend's start-up: servers older than
// PostgreSQL 13 are refused.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/base/result.hpp"
#include "persistence/backend_error.hpp"
#include "postgres/connect_news.hpp"
#include "postgres/pool/pool.hpp"

namespace tamzel::postgres {

inline constexpr std::uint32_t kMinimumMajorVersion = 13;

// An unsigned 32-bit decimal with an optional leading "+"; the error is the
// reason ("invalid digit found in string", ...).
Result<std::uint32_t, std::string> parse_server_version_num(std::string_view text);

// Reads the version text, logs "connected to PostgreSQL {major}" (at DEBUG
// when `news` says the URL was connected to before) and compares; the
// errors are Backend "failed to parse server_version_num '{text}':
// {reason}" and "PostgreSQL {major} is not supported (minimum: 13)".
Result<void, BackendError> check_version_text(std::string_view server_version_num,
                                              ConnectNews news = ConnectNews::First);

// Runs "SHOW server_version_num" on a pooled connection and checks it.
Async<Result<void, BackendError>> check_pg_version(Pool& pool, ConnectNews news);

}  // namespace tamzel::postgres
