#include "postgres/options.hpp"

namespace tamzel::postgres {

std::string session_timeout_millis(Duration d) {
  constexpr u128 kMax = 2147483647;
  u128 ms = d.as_millis();
  if (ms > kMax) ms = kMax;
  if (ms == 0) ms = 1;
  return std::to_string(static_cast<std::uint32_t>(ms));
}

namespace {

// A coroutine of its own with its values as parameters: the frame owns
// them, whatever becomes of the hook object that started it.
Async<PgStatus> apply_session_timeouts(Connection& conn, std::optional<Duration> statement,
                                       std::optional<Duration> idle_in_tx) {
  // The third argument false makes each setting last for the session.
  if (statement) {
    auto set = co_await conn.query("SELECT set_config('statement_timeout', $1, false)",
                                   Params(session_timeout_millis(*statement)));
    if (!set) co_return Err(std::move(set).error());
  }
  if (idle_in_tx) {
    auto set = co_await conn.query("SELECT set_config('idle_in_transaction_session_timeout', $1, false)",
                                   Params(session_timeout_millis(*idle_in_tx)));
    if (!set) co_return Err(std::move(set).error());
  }
  co_return PgStatus();
}

// Room for the server's timer to fire late on a busy machine and for its
// error to travel back.
constexpr Duration kMargin = Duration::from_secs(5);

}  // namespace

std::optional<Duration> longest_run(const PostgresOptions& options) {
  if (!options.statement_timeout) return std::nullopt;
  return options.statement_timeout->saturating_add(kMargin);
}

Duration answer_timeout(const PostgresOptions& options) { return longest_run(options).value_or(kDefaultAnswerTimeout); }

SessionHook session_hook(const PostgresOptions& options) {
  const auto statement = options.statement_timeout;
  const auto idle_in_tx = options.idle_in_transaction_session_timeout;
  if (!statement && !idle_in_tx) return {};
  return [statement, idle_in_tx](Connection& conn) { return apply_session_timeouts(conn, statement, idle_in_tx); };
}

PoolConfig pool_config(ConnectSettings settings, const PostgresOptions& options) {
  PoolConfig config;
  config.settings = std::move(settings);
  if (options.max_connections) config.max_connections = *options.max_connections;
  if (options.min_connections) config.min_connections = *options.min_connections;
  if (options.acquire_timeout) config.acquire_timeout = *options.acquire_timeout;
  if (options.idle_timeout) config.idle_timeout = *options.idle_timeout;
  if (options.max_lifetime) config.max_lifetime = *options.max_lifetime;
  config.answer_timeout = answer_timeout(options);
  config.longest_run = longest_run(options);
  config.on_connect = session_hook(options);
  return config;
}

}  // namespace tamzel::postgres
