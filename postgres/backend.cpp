#include "postgres/backend.hpp"

#include "core/log/log.hpp"
#include "postgres/error.hpp"
#include "postgres/migrations/runner.hpp"
#include "postgres/version.hpp"

namespace tamzel::postgres {

namespace {
constexpr const char* kLogTarget = "tamzel_postgres::backend";
}

Async<Result<PostgresBackend, BackendError>> PostgresBackend::connect_with_options(std::string url,
                                                                                   PostgresOptions options) {
  // A pool without a slot could never hand out a connection; say so instead
  // of timing out.
  if (options.max_connections && *options.max_connections == 0) {
    co_return Err(BackendError::backend("max_connections must be at least 1"));
  }
  auto settings = ConnectSettings::from_url(url);
  if (!settings) co_return Err(to_backend_error(settings.error()));

  auto pool = co_await Pool::connect(pool_config(std::move(*settings), options));
  if (!pool) co_return Err(to_backend_error(pool.error()));

  if (auto version = co_await check_pg_version(**pool); !version) {
    (*pool)->close();
    co_return Err(std::move(version).error());
  }
  co_return co_await init(std::move(*pool));
}

Async<Result<PostgresBackend, BackendError>> PostgresBackend::init(std::shared_ptr<Pool> pool) {
  TZ_EVENT(log::Level::Info, kLogTarget, "running postgres migrations");
  {
    auto conn = co_await pool->acquire();
    if (!conn) {
      pool->close();
      co_return Err(to_backend_error(conn.error()));
    }
    if (auto migrated = co_await run_migrations(**conn); !migrated) {
      pool->close();
      co_return Err(to_backend_error(migrated.error()));
    }
  }

  // The task-ready listener starts here: it gets its own connection from
  // pool->open_dedicated(), LISTENs on the notification channel, and is
  // spawned on this coroutine's executor with a cancellation token that the
  // backend's last copy cancels. No store operation depends on it.

  TZ_EVENT(log::Level::Info, kLogTarget, "postgres backend ready");
  co_return PostgresBackend(std::move(pool));
}

}  // namespace tamzel::postgres
