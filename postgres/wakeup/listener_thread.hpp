#pragma once
// The wake-up side of a backend: the hub its subscribers' queues hang on,
// and the listener that fills it on a thread and runtime of its own. The
// runtimes a backend is connected on move only while someone waits on them
// (a PostgreSQL backend object's, for one, hardly ever), so a listener
// there would hear nothing most of the time; its own thread drives it
// always. The thread starts with the first subscriber and ends when the
// last holder of the ListenerThread lets go of it. It owns nothing of this
// object and nothing of Python, so it is never joined from itself and never
// waits for an interpreter.
//
// The backends that the workers of one backend object connect share one
// (SharedListener): a process holds one listening session per backend
// object that runs workers, however many workers run on it.
//
// fork() copies only the calling thread. A child made by it that starts
// workers on an inherited backend object listens anew, on a listener of its
// own; the parent's is left as the child found it: its thread does not run
// there, its mutexes may have been held by threads the child lacks, and its
// session's socket is the parent's (finishing that session from the child
// would end it for the parent too).
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "core/base/per_process.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/wakeup/cancel_token.hpp"
#include "postgres/wakeup/hint_queue.hpp"
#include "postgres/wakeup/listener.hpp"

namespace tamzel::postgres::wakeup {

class ListenerThread {
 public:
  // The listener opens its sessions with the settings and hook of
  // `sessions`; nothing starts before the first subscriber.
  ListenerThread(PoolConfig sessions, ListenerSettings settings);
  // Cancels the listener and waits for its thread to end; in a child made
  // by fork() after the thread started, lets go of all of it untouched.
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  // A new subscriber's queue, and `heard` told of each hint before it is
  // queued (WakeupHub::subscribe); the first call starts the thread. None
  // when no thread can be had: that subscriber finds its work by polling
  // alone, and the next one tries again.
  std::optional<HintReceiver> subscribe(persistence::HintHeard heard = {});

 private:
  // The listener's runtime, its token and the thread that drives it; made
  // with the first subscriber, so that a backend nobody listens through
  // (an engine's, a client's) costs nothing.
  struct Running {
    boost::asio::io_context runtime{1};
    CancelToken token{runtime.get_executor()};
    std::thread thread;
    // fork_generation() of the process that started the thread.
    std::uint64_t generation = 0;
  };

  std::mutex mu_;
  const PoolConfig sessions_;
  const ListenerSettings settings_;
  std::shared_ptr<WakeupHub> hub_;
  std::unique_ptr<Running> running_;
};

// The listener that the backends of one backend object's workers share. It
// lives while one of them holds it; the first to ask after every holder has
// gone gets a new one.
class SharedListener {
 public:
  // The listener of the calling process: a child made by fork() gets one of
  // its own, never its parent's.
  std::shared_ptr<ListenerThread> get(const PoolConfig& sessions, const ListenerSettings& settings);

 private:
  struct Local {
    std::mutex mu;
    std::weak_ptr<ListenerThread> live;
  };
  PerProcess<Local> local_;
};

}  // namespace tamzel::postgres::wakeup
