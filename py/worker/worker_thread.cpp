#include "py/worker/worker_thread.hpp"

#include <chrono>
#include <csignal>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <utility>

#include "core/base/stop.hpp"
#include "core/base/test_setting.hpp"
#include "core/base/thread_name.hpp"
#include "core/log/log.hpp"
#include "py/backend/postgres_backend.hpp"
#include "runtime/async/object_runtime.hpp"
#include "runtime/worker/body_thread.hpp"

namespace tamzel::py::worker {

namespace {

using runtime::worker::WorkerHandle;
using Handoff = std::promise<Result<WorkerHandle, std::string>>;

// How the starter gives a start up while it waits for the hand-over: what
// the thread waits on the store for then (its connect, its worker's first
// look) ends at once. The thread says how while it has a way; the starter
// may give up at any moment, before, during or after.
class GiveUp {
 public:
  // The starter's side; never waits for the thread.
  void now() {
    std::lock_guard lock(mu_);
    given_up_ = true;
    if (stop_) stop_();
  }

  // The thread's side: `stop` ends what it waits for from now on; called at
  // once when the start was given up already. It must stay callable until
  // it is replaced or dropped.
  void stop_with(std::function<void()> stop) {
    std::lock_guard lock(mu_);
    stop_ = std::move(stop);
    if (given_up_) stop_();
  }
  void nothing_to_stop() {
    std::lock_guard lock(mu_);
    stop_ = nullptr;
  }

 private:
  std::mutex mu_;
  bool given_up_ = false;
  std::function<void()> stop_;
};

// The store the worker runs over: the shared in-memory one, or a PostgreSQL
// one of this thread's own, connected on its runtime under `connecting`.
Result<std::shared_ptr<persistence::Store>, std::string> prepare_store(
    runtime::ObjectRuntime& runtime, const std::variant<persistence::BackendKind, PostgresSettings>& backend,
    const Stop& connecting) {
  if (const auto* memory = std::get_if<persistence::BackendKind>(&backend)) {
    return std::shared_ptr<persistence::Store>(std::make_shared<persistence::BackendKind>(*memory));
  }
  const auto& settings = std::get<PostgresSettings>(backend);
  try {
    auto connected =
        runtime.run(connecting.run(connect_postgres_kind(settings.url, settings.options, settings.listener)));
    if (!connected) return Err(connected.error().display());
    return std::shared_ptr<persistence::Store>(
        std::make_shared<persistence::BackendKind>(std::move(connected).value()));
  } catch (const Stopped&) {
    return Err(std::string("the start was given up while connecting"));
  }
}

// TAMZEL_TEST_SAVE_DELAY_MS slows every save of the worker by that many
// milliseconds: the generated scenarios run slowed to widen race windows.
std::optional<Duration> slowed_saves() {
  const std::optional<unsigned long long> ms = positive_test_setting("TAMZEL_TEST_SAVE_DELAY_MS");
  if (!ms) return std::nullopt;
  return Duration::from_millis(*ms);
}

// TAMZEL_TEST_SIGNAL_AT_HAND_OVER raises that signal on the worker's
// thread just before the worker is handed over: a signal that comes after
// the starter's last look at them, which the start must still hear before
// it returns.
void signal_at_hand_over() {
  if (const std::optional<unsigned long long> signal = positive_test_setting("TAMZEL_TEST_SIGNAL_AT_HAND_OVER")) {
    std::raise(static_cast<int>(*signal));
  }
}

}  // namespace

// Opening the gate is a plain store, and the worker looks at it every few
// tens of microseconds rather than sleeping until woken: the starter opens
// it in the moment between its last look at signals and its return, and
// waking a sleeping thread there (a system call, which often hands the
// processor to the woken thread) would stretch that moment to the length
// of the woken thread's turn.
struct StartGate::State {
  std::atomic<bool> open{false};
};

StartGate::StartGate() : state_(std::make_shared<State>()) {}

StartGate::~StartGate() { open(); }

void StartGate::open() {
  if (state_) state_->open.store(true, std::memory_order_release);
}

void StartGate::wait_open(State& state) {
  constexpr std::chrono::microseconds kLookEvery{50};
  while (!state.open.load(std::memory_order_acquire)) std::this_thread::sleep_for(kLookEvery);
}

namespace {

// Everything after the hand-over. A worker ends by itself only through a
// fault of its own; that error is logged and kept for the join to raise.
void run_worker(WorkerThreadSettings settings, std::uint64_t mark, Handoff& handoff, GiveUp& give_up,
                StartGate::State& gate, std::optional<std::string>& failure) {
  std::optional<runtime::ObjectRuntime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    handoff.set_value(Err(std::string(e.what())));
    return;
  }
  // The starter's way to stop what this thread does posts to the runtime:
  // it goes before the runtime does, on every path.
  struct Unreachable {
    GiveUp& give_up;
    ~Unreachable() { give_up.nothing_to_stop(); }
  } unreachable{give_up};
  const Stop connecting(runtime->context().get_executor());
  give_up.stop_with([connecting] { connecting.request(); });
  // Declared after the runtime, so that a store connected on it (its pool)
  // goes first. The last worker of a backend object to go stops the
  // object's listener with its store, on this thread, detached from Python.
  auto store = prepare_store(*runtime, settings.backend, connecting);
  if (!store) {
    handoff.set_value(Err(std::move(store).error()));
    return;
  }
  std::shared_ptr<runtime::worker::BodyThread> bodies;
  try {
    bodies = std::make_shared<runtime::worker::BodyThread>("tamzel-body-" + settings.worker_id, mark);
  } catch (const std::exception& e) {
    handoff.set_value(Err(std::string(e.what())));
    return;
  }
  runtime::worker::PooledWorker worker(settings.worker_id, std::move(store).value(), settings.claim_ttl,
                                       std::move(settings.tags));
  worker.save_delay = slowed_saves();
  runtime::worker::WorkflowMap workflows;
  for (auto& [hash, workflow] : settings.workflows) {
    auto own = std::make_shared<runtime::worker::ExternalWorkflow>(*workflow);
    own->executor = runtime::worker::run_on_body_thread(bodies, std::move(settings.bodies[hash]));
    workflows.emplace(hash, std::move(own));
  }
  // Every registered workflow carries its own bodies; nothing else is run.
  runtime::executors::TaskExecutor none = [](std::string_view task_id, SharedBytes) -> Async<runtime::executors::TaskOutcome> {
    co_return Err{runtime::text_failure("Task '" + std::string(task_id) + "' not found in any workflow registry")};
  };
  // The handle goes to the starter once the worker's first look for work is
  // done, so that a backlog stored before the start begins as the start
  // returns; or once the worker has ended, should it end before that.
  std::optional<WorkerHandle> handle;
  bool handed = false;
  const auto hand_over = [&] {
    if (!handle || std::exchange(handed, true)) return;
    // From here the starter holds the handle: the queue must close when
    // the starter's last copy goes, not kept open by one held here.
    give_up.nothing_to_stop();
    signal_at_hand_over();
    handoff.set_value(*handle);
    // Only a moment: the starter answers as soon as it has heard the
    // signals that came meanwhile. The worker runs nothing till then.
    StartGate::wait_open(gate);
  };
  worker.on_first_look = hand_over;
  handle = std::move(worker).spawn_with_executor(runtime->context().get_executor(), settings.poll_interval,
                                                 std::move(workflows), std::move(none));
  // A start given up now tells the worker to shut down: its first look
  // ends (the claims it made let go), and so does the worker.
  give_up.stop_with([shutdown = *handle] { shutdown.shutdown(); });
  Result<void, runtime::RuntimeError> ended = runtime->run(handle->join());
  hand_over();
  if (!ended) {
    TZ_EVENT(log::Level::Error, runtime::worker::kLogTarget, "Worker stopped by an error",
             {"worker_id", settings.worker_id}, {"error", ended.error().message()});
    failure = ended.error().message();
  }
}

}  // namespace

Result<StartedWorker, std::string> start_worker_thread(WorkerThreadSettings settings,
                                                      const std::function<bool()>& keep_waiting) {
  Handoff handoff;
  auto give_up = std::make_shared<GiveUp>();
  StartGate gate;
  std::future<Result<WorkerHandle, std::string>> handed = handoff.get_future();
  auto crashed = std::make_shared<std::atomic<bool>>(false);
  auto failure = std::make_shared<std::optional<std::string>>();
  std::promise<void> ending;
  std::shared_future<void> ended = ending.get_future().share();
  const std::string name = "tamzel-worker-" + settings.worker_id;
  const std::uint64_t mark = runtime::worker::new_worker_mark();
  std::thread thread;
  try {
    thread = std::thread([name, mark, crashed, failure, give_up, gate = gate.waiting_side(),
                          settings = std::move(settings), handoff = std::move(handoff),
                          ending = std::move(ending)]() mutable {
      set_current_thread_name(name);
      try {
        run_worker(std::move(settings), mark, handoff, *give_up, *gate, *failure);
      } catch (...) {
        // Nothing may escape a thread. Before the hand-over the starter then
        // learns that no handle came; after it, its join reports the crash.
        crashed->store(true);
      }
      // What is left (this function's captures, all moved from or free of
      // Python) goes without the interpreter.
      ending.set_value();
    });
  } catch (const std::system_error& e) {
    return Err("Failed to spawn worker thread: " + std::string(e.what()));
  }
  // Once given up, the wait goes on for the thread's answer, which then
  // comes at once.
  bool given_up = false;
  while (handed.wait_for(runtime::ObjectRuntime::kPollPeriod) != std::future_status::ready) {
    if (!given_up && !keep_waiting()) {
      given_up = true;
      give_up->now();
    }
  }
  try {
    Result<WorkerHandle, std::string> result = handed.get();
    if (!result) {
      // The thread is ending; it may release the task registries on its way
      // out, which the caller, detached, lets it do.
      thread.join();
      return Err(std::move(result).error());
    }
    // Handed over as the start was given up: the worker stops all the same.
    if (given_up) result.value().shutdown();
    return StartedWorker{std::move(result).value(), std::move(thread), crashed, failure, std::move(ended), mark,
                         std::move(gate)};
  } catch (const std::future_error&) {
    thread.join();
    return Err(std::string("Worker thread exited before sending handle"));
  }
}

}  // namespace tamzel::py::worker
