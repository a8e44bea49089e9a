#include "postgres/wakeup/listener_thread.hpp"

#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/base/fork_generation.hpp"
#include "core/base/thread_name.hpp"
#include "core/log/log.hpp"

namespace tamzel::postgres::wakeup {

ListenerThread::ListenerThread(PoolConfig sessions, ListenerSettings settings)
    : sessions_(std::move(sessions)),
      settings_(settings),
      hub_(std::make_shared<WakeupHub>(settings.queue_capacity)) {}

ListenerThread::~ListenerThread() {
  if (!running_) return;
  if (running_->generation != fork_generation()) {
    // A child made by fork(): the thread is not there to join, and ending
    // the runtime would finish the parent's listening session. The parent's
    // copy is left as it is.
    [[maybe_unused]] Running* parents = running_.release();
    return;
  }
  running_->token.cancel();
  running_->thread.join();
}

std::optional<HintReceiver> ListenerThread::subscribe(persistence::HintHeard heard) {
  HintReceiver receiver = hub_->subscribe(std::move(heard));
  std::lock_guard lock(mu_);
  if (running_) return receiver;
  auto running = std::make_unique<Running>();
  running->generation = fork_generation();
  try {
    // The thread works on copies, and on the runtime that this object keeps
    // until the thread has ended.
    running->thread = std::thread([&runtime = running->runtime, token = running->token, sessions = sessions_,
                                   hub = hub_, settings = settings_]() mutable {
      set_current_thread_name("tamzel-listener");
      // The listener task is the runtime's only work: the thread ends once
      // the token is cancelled.
      boost::asio::co_spawn(runtime, run_listener(std::move(sessions), std::move(hub), std::move(token), settings),
                            boost::asio::detached);
      runtime.run();
    });
  } catch (const std::system_error& e) {
    TZ_EVENT(log::Level::Warn, "tamzel_postgres::wakeup", "wakeup listener: no thread to run on, worker polls alone",
             {"error", e.what()});
    return std::nullopt;
  }
  running_ = std::move(running);
  return receiver;
}

std::shared_ptr<ListenerThread> SharedListener::get(const PoolConfig& sessions, const ListenerSettings& settings) {
  Local& local = local_.get();
  std::lock_guard lock(local.mu);
  std::shared_ptr<ListenerThread> live = local.live.lock();
  if (!live) {
    live = std::make_shared<ListenerThread>(sessions, settings);
    local.live = live;
  }
  return live;
}

}  // namespace tamzel::postgres::wakeup
