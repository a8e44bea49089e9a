#pragma once
// The worker threads this process started, as the module keeps them. A
// process may end while workers run (after shutdown() without join(), after
// neither, with a body still running). A worker releases its task
// registries, Python objects, when it ends, and a running body needs the
// interpreter until it returns, and no thread of ours may ask for it once
// the interpreter's end has begun (py/binding/interpreter_end.hpp). So no
// worker thread may still be at work by then: the exit hook stops every
// live worker and waits for it first, and no worker starts after it has
// run.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "py/binding/py_error.hpp"
#include "py/worker/worker_thread.hpp"

namespace tamzel::py::worker {

class LiveWorker {
 public:
  explicit LiveWorker(StartedWorker started);
  // A thread nobody joined is detached.
  ~LiveWorker();
  LiveWorker(const LiveWorker&) = delete;
  LiveWorker& operator=(const LiveWorker&) = delete;

  // Asks the worker to stop; never blocks.
  void shutdown() const { handle_.shutdown(); }

  // Takes the right to join the thread: false when another join holds it,
  // or had it and joined.
  bool begin_join();
  // Waits, detached from the interpreter, until the thread has ended;
  // `keep_waiting` is asked about every tenth of a second and ends the
  // wait by saying no. Whether the thread has ended.
  bool wait_ended(const std::function<bool()>& keep_waiting) const;
  // Gives the right to join back after a wait that ended early.
  void abandon_join();

  // How the thread ended, once it has: joins it (without the interpreter's
  // help, none is needed any more) under the right to join.
  struct Joined {
    bool crashed = false;
    std::optional<std::string> failure;
  };
  Joined finish_join();

  bool ended() const;

  // Whether the calling thread runs this worker's task bodies.
  bool runs_bodies_here() const;

 private:
  runtime::worker::WorkerHandle handle_;
  std::uint64_t mark_;
  std::shared_ptr<std::atomic<bool>> crashed_;
  std::shared_ptr<std::optional<std::string>> failure_;
  std::shared_future<void> ended_;
  std::mutex mu_;
  std::optional<std::thread> thread_;  // until joined
  bool joining_ = false;
};

// Keeps a started worker among the live ones and hands it back; the caller
// must have been let in by may_start().
std::shared_ptr<LiveWorker> keep_live(StartedWorker started);

// Lets one start in, or refuses it with RuntimeError once the exit hook has
// run. A start let in must end with keep_live() or, when it failed, with
// start_abandoned(), as the exit hook waits for every start let in.
PyResult<void> may_start();
void start_abandoned();

// Forgets a worker that has been joined.
void forget(const std::shared_ptr<LiveWorker>& worker);

// Stops every live worker and waits for each, also for the ones that starts
// under way add meanwhile; from now on no start is let in. Called attached,
// from the exit hook (py/exit_hook.hpp).
void stop_all_at_exit();

}  // namespace tamzel::py::worker
