#pragma once
// The thread that runs a worker's task bodies. A body that keeps its thread
// busy (a Python body holds it for its whole call) would stall the worker's
// runtime if it ran there: no heartbeat, no deadline check, no command. So
// the worker only awaits it while the body runs here, one body after another
// in the order handed over. A body is never interrupted: one the worker
// gives up on (at its deadline) runs on to its end on its thread, its
// outcome dropped, while a fresh thread takes the bodies after it, so that
// the next task's deadline never counts time spent waiting behind it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/execution/executors.hpp"

namespace tamzel::runtime::worker {

// A name for a worker that no other worker of the process has had (a
// worker's id may be shared): the mark of its body threads.
std::uint64_t new_worker_mark();

class BodyThread {
 public:
  // Starts the thread under `name` (cut to what the system keeps), running
  // bodies of the worker `worker` names (new_worker_mark).
  BodyThread(std::string name, std::uint64_t worker);
  // Waits for every body that is running, an abandoned one included, to
  // end; bodies not started yet are dropped.
  ~BodyThread();
  BodyThread(const BodyThread&) = delete;
  BodyThread& operator=(const BodyThread&) = delete;

  void post(std::function<void()> job);

  // Whether the calling thread runs bodies of the worker `worker` names. A
  // child forked inside a body runs none: its thread is no body thread
  // there, for the workers the child starts as for the ones it inherited.
  static bool runs_bodies_of(std::uint64_t worker);

  // The worker gave up on the body running now: its thread finishes it and
  // ends, and a fresh thread takes the bodies after it. Should no thread be
  // available, the current one carries on with them once the body ends.
  void abandon_running();

 private:
  struct Server {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  // Starts the thread that serves generation `generation` once it is the
  // current one.
  Server start(std::uint64_t generation);
  void serve(std::uint64_t generation);

  const std::string name_;
  const std::uint64_t worker_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  // Only the thread of the current generation takes bodies; an older one
  // ends once its body returns.
  std::uint64_t generation_ = 0;
  std::vector<Server> servers_;  // guarded by mu_
};

// The worker's executor over a synchronous body: each call hands the body to
// `thread`, with the calling task's context installed there for the call,
// and completes once it has returned. Cancelled (the task abandoned at its
// deadline), the wait ends at once; a body that had not started by then is
// not run at all. An exception escaping the body is rethrown to the waiting
// task, as a panic of the body.
executors::TaskExecutor run_on_body_thread(std::shared_ptr<BodyThread> thread, executors::SyncTaskExecutor body);

}  // namespace tamzel::runtime::worker
