#include "postgres/wakeup/listener_thread.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/thread_name.hpp"
#include "core/log/log.hpp"

namespace tamzel::postgres::wakeup {

ListenerThread::ListenerThread(PoolConfig sessions, ListenerSettings settings)
    : sessions_(std::move(sessions)),
      settings_(settings),
      hub_(std::make_shared<WakeupHub>(settings.queue_capacity)),
      token_(runtime_.get_executor()) {}

ListenerThread::~ListenerThread() {
  token_.cancel();
  if (thread_.joinable()) thread_.join();
}

std::optional<HintReceiver> ListenerThread::subscribe() {
  HintReceiver receiver = hub_->subscribe();
  std::lock_guard lock(mu_);
  if (thread_.joinable()) return receiver;
  try {
    thread_ = std::thread([this] {
      set_current_thread_name("tamzel-listener");
      // The listener task is the runtime's only work: the thread ends once
      // the token is cancelled.
      boost::asio::co_spawn(runtime_, run_listener(sessions_, hub_, token_, settings_), boost::asio::detached);
      runtime_.run();
    });
  } catch (const std::system_error& e) {
    TZ_EVENT(log::Level::Warn, "tamzel_postgres::wakeup", "wakeup listener: no thread to run on, worker polls alone",
             {"error", e.what()});
    return std::nullopt;
  }
  return receiver;
}

std::shared_ptr<ListenerThread> SharedListener::get(const PoolConfig& sessions, const ListenerSettings& settings) {
  std::lock_guard lock(mu_);
  std::shared_ptr<ListenerThread> live = live_.lock();
  if (!live) {
    live = std::make_shared<ListenerThread>(sessions, settings);
    live_ = live;
  }
  return live;
}

}  // namespace tamzel::postgres::wakeup
