#include "postgres/backend.hpp"

#include "core/log/log.hpp"
#include "postgres/error.hpp"
#include "postgres/migrations/runner.hpp"
#include "postgres/version.hpp"

namespace tamzel::postgres {

namespace {
constexpr const char* kLogTarget = "tamzel_postgres::backend";
}

Async<Result<PostgresBackend, BackendError>> PostgresBackend::connect_with_options(
    std::string url, PostgresOptions options, wakeup::ListenerSettings listener,
    std::shared_ptr<wakeup::SharedListener> shared) {
  // A pool without a slot could never hand out a connection; say so instead
  // of timing out.
  if (options.max_connections && *options.max_connections == 0) {
    co_return Err(BackendError::backend("max_connections must be at least 1"));
  }
  auto settings = ConnectSettings::from_url(url);
  if (!settings) co_return Err(to_backend_error(settings.error()));

  auto pool = co_await Pool::connect(pool_config(std::move(*settings), options));
  if (!pool) co_return Err(to_backend_error(pool.error()));

  const ConnectNews news = connect_news_for(url);
  if (auto version = co_await check_pg_version(**pool, news); !version) {
    (*pool)->close();
    co_return Err(std::move(version).error());
  }
  auto backend = co_await init(std::move(*pool), listener, std::move(shared), news);
  if (backend) note_connected(url);
  co_return backend;
}

Async<Result<PostgresBackend, BackendError>> PostgresBackend::init(std::shared_ptr<Pool> pool,
                                                                   wakeup::ListenerSettings listener,
                                                                   std::shared_ptr<wakeup::SharedListener> shared,
                                                                   ConnectNews news) {
  TZ_CONNECT_EVENT(news, kLogTarget, "running postgres migrations");
  if (auto migrated = co_await run_migrations(*pool); !migrated) {
    // Closing the pool ends the session that may still hold the
    // migration lock.
    pool->close();
    co_return Err(to_backend_error(migrated.error()));
  }

  // The listener opens its sessions as the pool opens its own.
  auto wakeup = shared ? shared->get(pool->config(), listener)
                       : std::make_shared<wakeup::ListenerThread>(pool->config(), listener);

  TZ_CONNECT_EVENT(news, kLogTarget, "postgres backend ready");
  co_return PostgresBackend(std::move(pool), std::move(wakeup));
}

std::optional<persistence::HintReceiver> PostgresBackend::subscribe_wakeups() {
  // A write announced for an instance this backend's looks set aside has it
  // looked at by the look the announcement wakes: the instance leaves the
  // list before the hint reaches the worker.
  return wakeup_->subscribe([set_aside = set_aside_](const persistence::TaskWakeupHint& hint) {
    set_aside->announced(hint.instance_id, hint.due_at.value_or(UtcInstant::now()));
  });
}

}  // namespace tamzel::postgres
