#pragma once
// Workers in tests: a recording in-memory store shared with the worker,
// workflows registered from hand-made trees, instances submitted straight
// into the store, one poll executed at a time, and a runtime driven on the
// test thread for the actor loop.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/model/task_index.hpp"
#include "runtime/async/block_on.hpp"
#include "runtime/execution/lifecycle.hpp"
#include "runtime/worker/worker.hpp"
#include "tests/runtime/durable_fixtures.hpp"

namespace tamzel::runtime::testing {

using worker::ExternalWorkflow;
using worker::PooledWorker;
using worker::WorkerHandle;
using worker::WorkflowMap;
using InProgress = WorkflowSnapshotState::InProgress;

inline std::shared_ptr<const ExternalWorkflow> external(OwnedNode root, std::string workflow_id = "wf",
                                                        std::shared_ptr<const std::string> metadata = nullptr) {
  SharedNode shared(std::move(root));
  auto index = build_task_index(*shared);
  return std::make_shared<const ExternalWorkflow>(ExternalWorkflow{
      shared, std::move(index), std::make_shared<const std::string>(std::move(workflow_id)), std::move(metadata), {}});
}

// A gate a body thread waits at until the test opens it.
class Gate {
 public:
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  int waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

struct WorkerEnv {
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  AsyncScript script;
  executors::TaskExecutor executor = script.executor();
  PooledWorker worker{"w1", store, Duration::from_secs(300), {}};
  // The definitions submitted so far: what a worker running them polls for.
  std::vector<DefinitionHash> definitions;

  // Submits an instance of `wf` at its first task, as a client would.
  void submit(const ExternalWorkflow& wf, std::string id, std::string_view input,
              const DefinitionHash& hash = kDefinition) {
    auto prepared = block_on(lifecycle::prepare_run(*store, id, hash, wf.continuation->first_task_hint(),
                                                    ConflictPolicy::Fail, bytes(input)));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
    if (std::find(definitions.begin(), definitions.end(), hash) == definitions.end()) definitions.push_back(hash);
  }

  // What the next poll offers (unlogged by the store's call log only in
  // that it is a real poll).
  std::vector<persistence::AvailableTask> poll() {
    auto polled = block_on(
        store->find_runnable_tasks(worker.worker_id, 10, Duration::from_secs(300), worker.tags, definitions));
    EXPECT_TRUE(polled.ok());
    return polled ? std::move(polled).value() : std::vector<persistence::AvailableTask>{};
  }

  // What a poll at the given moment would offer (the in-memory store's
  // clock pinned), so "not yet due" does not depend on how fast a test runs.
  std::vector<persistence::AvailableTask> poll_at(UtcInstant now) {
    auto polled = store->inner.find_runnable_tasks_now(worker.worker_id, 10, Duration::from_secs(300),
                                                      worker.tags, definitions, now);
    EXPECT_TRUE(polled.ok());
    return polled ? std::move(polled).value() : std::vector<persistence::AvailableTask>{};
  }

  // Executes one offered task of `wf`.
  Result<WorkflowStatus, RuntimeError> execute(const ExternalWorkflow& wf, const persistence::AvailableTask& task) {
    auto executed = block_on(worker.execute_external_task(wf, task.definition_hash, executor, task));
    if (!executed) return Err(std::move(executed).error());
    return std::move(executed)->status;
  }

  // Polls and executes the first offered task; fails the test when none is offered.
  Result<WorkflowStatus, RuntimeError> step(const ExternalWorkflow& wf) {
    auto offered = poll();
    if (offered.empty()) {
      ADD_FAILURE() << "nothing offered";
      return Err(RuntimeError(RuntimeError::Join{"nothing offered"}));
    }
    return execute(wf, offered.front());
  }

  WorkflowSnapshot stored(std::string_view id) const { return store->stored(id); }
  bool claimed(std::string_view id, std::string_view task) const {
    // A claim is live when another worker cannot take it.
    auto other = store->inner.claim_task_now(id, tid(task), "someone-else", Duration::from_secs(1));
    if (other && other->has_value()) (void)store->inner.release_task_claim_now(id, tid(task), "someone-else");
    return other && !other->has_value();
  }
};

// Lets real time pass up to `at` (retry times and deadlines are wall-clock).
inline void wait_until(UtcInstant at) {
  const Duration left = at.duration_since(UtcInstant::now());
  std::this_thread::sleep_for(std::chrono::nanoseconds(static_cast<std::int64_t>(left.as_nanos())));
  while (UtcInstant::now() < at) std::this_thread::yield();
}

inline const ExecutionPosition* position_of(const WorkflowSnapshot& s) { return s.state.position(); }

// The actor loop on a runtime the test drives on its own thread.
struct RunningWorker {
  boost::asio::io_context ctx;
  std::optional<WorkerHandle> handle;

  void start(PooledWorker worker, Duration poll_interval, WorkflowMap workflows, executors::TaskExecutor executor) {
    handle.emplace(std::move(worker).spawn_with_executor(ctx.get_executor(), poll_interval, std::move(workflows),
                                                          std::move(executor)));
  }

  // Runs the runtime's handlers until `done` holds, looking at it between
  // handlers and, since a body thread may be what makes it hold, at least
  // every millisecond. Fails the test when the runtime has nothing left to
  // do, or stalls far beyond any step here.
  void run_until(const std::function<bool()>& done) {
    // A runtime that ran out of work stays stopped until restarted.
    if (ctx.stopped()) ctx.restart();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (ctx.run_one_for(std::chrono::milliseconds(1)) == 0 && ctx.stopped()) {
        ADD_FAILURE() << "the runtime ran out of work";
        return;
      }
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the runtime stalled";
        return;
      }
    }
  }

  Result<void, RuntimeError> join() {
    std::optional<Result<void, RuntimeError>> joined;
    boost::asio::co_spawn(ctx, detail::boxed(handle->join()),
                          [&](std::exception_ptr, std::optional<Result<void, RuntimeError>> r) { joined = std::move(*r); });
    run_until([&] { return joined.has_value(); });
    return joined ? std::move(*joined) : Result<void, RuntimeError>(Err(RuntimeError(RuntimeError::Join{"stalled"})));
  }
};

}  // namespace tamzel::runtime::testing
