#pragma once
// The thread a started worker lives on: it builds its own runtime, connects
// its own PostgreSQL store when the backend is PostgreSQL, spawns the pooled
// worker with a body thread for its Python task bodies, hands the worker's
// handle back to the starter once the worker has made its first look for
// work (the costs of a fresh session's first statements are the start's,
// not the first task's) and then drives the runtime until the worker has
// ended.
#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/base/result.hpp"
#include "core/time/duration.hpp"
#include "persistence/backend_kind.hpp"
#include "postgres/options.hpp"
#include "postgres/wakeup/listener_thread.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/worker/handle.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::py::worker {

// What a worker thread connects its own store from, and the listener its
// backend object's workers share.
struct PostgresSettings {
  std::string url;
  postgres::PostgresOptions options;
  std::shared_ptr<postgres::wakeup::SharedListener> listener;
};

struct WorkerThreadSettings {
  std::string worker_id;
  std::vector<std::string> tags;
  Duration poll_interval;
  Duration claim_ttl;
  // The in-memory choice is shared as it is; PostgreSQL is connected anew.
  std::variant<persistence::BackendKind, PostgresSettings> backend;
  runtime::worker::WorkflowMap workflows;
  // The bodies of each registered workflow, by definition hash.
  std::unordered_map<DefinitionHash, runtime::executors::SyncTaskExecutor> bodies;
};

// The thread's worker takes no work after its first look until the starter
// has decided to keep it: a start that a signal handler's exception ends
// after the hand-over tells the worker to shut down first, so that it runs
// no body and lets its claims go. The gate opens once, by open() or when the
// opener goes, whichever comes first, so no path leaves the worker waiting.
class StartGate {
 public:
  StartGate();
  StartGate(StartGate&&) noexcept = default;
  StartGate& operator=(StartGate&&) = delete;
  StartGate(const StartGate&) = delete;
  StartGate& operator=(const StartGate&) = delete;
  ~StartGate();

  void open();

  // The worker thread's side: waits until the gate is open.
  struct State;
  std::shared_ptr<State> waiting_side() const { return state_; }
  static void wait_open(State& state);

 private:
  std::shared_ptr<State> state_;
};

struct StartedWorker {
  runtime::worker::WorkerHandle handle;
  std::thread thread;
  // Set when the thread ended by an unexpected exception.
  std::shared_ptr<std::atomic<bool>> crashed;
  // The error the worker's loop ended with, if it ended with one; written
  // by the thread before it ends, so read it only after joining.
  std::shared_ptr<std::optional<std::string>> failure;
  // Ready once the thread has let go of everything it held (its store, its
  // runtime, the task registries) and is about to end.
  std::shared_future<void> ended;
  // The mark of the worker's body threads (runtime/worker/body_thread.hpp).
  std::uint64_t mark = 0;
  // Held shut until the start has kept the worker or told it to shut down.
  StartGate gate;
};

// Starts the thread ("tamzel-worker-{id}", cut to what the system keeps) and
// waits, without a time limit, until its worker has made its first look for
// work, or has ended, or the thread failed. `keep_waiting` is asked about
// every tenth of a second meanwhile; once it says no, the start is given
// up: the thread's connect ends at once, its worker's first look as soon
// as the store has answered it, or half a second later (also while the
// server is down or silent), and a worker handed over all the same has
// been told to shut down.
// The worker takes no work until the returned worker's gate opens.
// The error is the text to raise: the spawn failure ("Failed to spawn worker
// thread: {}"), the thread's own failure (building its runtime, connecting
// its store), or "Worker thread exited before sending handle"; a thread that
// failed is joined first. The caller must not be attached to the
// interpreter.
Result<StartedWorker, std::string> start_worker_thread(WorkerThreadSettings settings,
                                                      const std::function<bool()>& keep_waiting);

}  // namespace tamzel::py::worker
