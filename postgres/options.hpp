#pragma once
// The pool options a backend is connected with, and the session settings
// every new connection of its pool receives.
#include <cstdint>
#include <optional>
#include <string>

#include "core/time/duration.hpp"
#include "postgres/pool/pool.hpp"

namespace tamzel::postgres {

// Each field optional; an absent one keeps the default: 10 connections at
// most, none opened ahead, 30 s acquire timeout (also the deadline of the
// first connect), 600 s idle timeout, 1800 s lifetime, and the server's own
// statement_timeout and idle_in_transaction_session_timeout.
struct PostgresOptions {
  std::optional<std::uint32_t> max_connections;
  std::optional<std::uint32_t> min_connections;
  std::optional<Duration> acquire_timeout;
  std::optional<Duration> idle_timeout;
  std::optional<Duration> max_lifetime;
  std::optional<Duration> statement_timeout;
  std::optional<Duration> idle_in_transaction_session_timeout;
};

// A session timeout as the decimal milliseconds set_config takes: whole
// milliseconds, at least 1 (0 would switch the timeout off) and at most
// 2147483647 (the setting's limit).
std::string session_timeout_millis(Duration d);

// How long a statement waits while the server sends nothing before the
// client asks whether the server is still executing it: the statement
// timeout plus a margin for the server's error to arrive (the server
// normally ends an over-long statement itself), or the client's default
// when the server's own setting applies.
Duration answer_timeout(const PostgresOptions& options);
// How long the server may execute a statement before the client gives it
// up however busy the server is: the statement timeout plus the same
// margin (the server failed to end it), none without a statement timeout.
std::optional<Duration> longest_run(const PostgresOptions& options);

// The hook that sets the present session timeouts on a new connection, one
// set_config each, statement_timeout first; empty when neither is present,
// so new connections run nothing extra.
SessionHook session_hook(const PostgresOptions& options);

// The pool configuration: the defaults with the present options copied over,
// and the answer timeout and longest run those options call for.
PoolConfig pool_config(ConnectSettings settings, const PostgresOptions& options);

}  // namespace tamzel::postgres
