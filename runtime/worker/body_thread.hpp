#pragma once
// The thread that runs a worker's task bodies. A body that keeps its thread
// busy (a Python body holds it for its whole call) would stall the worker's
// runtime if it ran there: no heartbeat, no deadline check, no command. So
// the worker only awaits it while the body runs here, one body after another
// in the order handed over. A body is never interrupted: one the worker
// gives up on (at its deadline) runs on to its end, its outcome dropped, and
// the next body starts only after it has ended.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/execution/executors.hpp"

namespace tamzel::runtime::worker {

class BodyThread {
 public:
  // Starts the thread under `name` (cut to what the system keeps).
  explicit BodyThread(std::string name);
  // Waits for the body that is running, if any, to end; bodies not started
  // yet are dropped.
  ~BodyThread();
  BodyThread(const BodyThread&) = delete;
  BodyThread& operator=(const BodyThread&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

// The worker's executor over a synchronous body: each call hands the body to
// `thread`, with the calling task's context installed there for the call,
// and completes once it has returned. Cancelled (the task abandoned at its
// deadline), the wait ends at once; a body that had not started by then is
// not run at all. An exception escaping the body is rethrown to the waiting
// task, as a panic of the body.
executors::TaskExecutor run_on_body_thread(std::shared_ptr<BodyThread> thread, executors::SyncTaskExecutor body);

}  // namespace tamzel::runtime::worker
