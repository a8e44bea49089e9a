#include "postgres/backend.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "postgres/error.hpp"
#include "postgres/migrations/runner.hpp"
#include "postgres/version.hpp"

namespace tamzel::postgres {

namespace asio = boost::asio;

namespace {
constexpr const char* kLogTarget = "tamzel_postgres::backend";
}

Async<Result<PostgresBackend, BackendError>> PostgresBackend::connect_with_options(
    std::string url, PostgresOptions options, wakeup::ListenerSettings listener) {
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
  auto backend = co_await init(std::move(*pool), listener, news);
  if (backend) note_connected(url);
  co_return backend;
}

Async<Result<PostgresBackend, BackendError>> PostgresBackend::init(std::shared_ptr<Pool> pool,
                                                                   wakeup::ListenerSettings listener,
                                                                   ConnectNews news) {
  TZ_CONNECT_EVENT(news, kLogTarget, "running postgres migrations");
  if (auto migrated = co_await run_migrations(*pool); !migrated) {
    // Closing the pool ends the session that may still hold the
    // migration lock.
    pool->close();
    co_return Err(to_backend_error(migrated.error()));
  }

  // The listener will run on this runtime itself, not on a span's executor
  // the caller may be running in, so its events belong to no span.
  const auto ex = log::SpanExecutor::base_of(co_await asio::this_coro::executor);
  auto wakeup = std::make_shared<WakeupListener>(pool, ex, listener);

  TZ_CONNECT_EVENT(news, kLogTarget, "postgres backend ready");
  co_return PostgresBackend(std::move(pool), std::move(wakeup));
}

WakeupListener::WakeupListener(std::shared_ptr<Pool> pool, const boost::asio::any_io_executor& runtime,
                               wakeup::ListenerSettings settings)
    : pool_(std::move(pool)),
      runtime_(runtime),
      settings_(settings),
      hub_(std::make_shared<wakeup::WakeupHub>(settings.queue_capacity)),
      token_(runtime) {}

wakeup::HintReceiver WakeupListener::subscribe() {
  wakeup::HintReceiver receiver = hub_->subscribe();
  std::lock_guard lock(mu_);
  if (!started_) {
    // Runs detached until the backend's last copy cancels its token; no
    // store operation depends on it.
    started_ = true;
    asio::co_spawn(runtime_, wakeup::run_listener(pool_, hub_, token_, settings_), asio::detached);
  }
  return receiver;
}

std::optional<persistence::HintReceiver> PostgresBackend::subscribe_wakeups() { return wakeup_->subscribe(); }

}  // namespace tamzel::postgres
