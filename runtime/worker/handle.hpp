#pragma once
// A running worker's handle: the way in from other threads. Copies share one
// record; the worker's command queue closes, and its loop ends as if told to
// shut down, once the last copy is gone.
#include <memory>
#include <mutex>
#include <optional>

#include "core/base/async.hpp"
#include "core/base/result.hpp"
#include "runtime/error.hpp"
#include "runtime/worker/command_channel.hpp"
#include "runtime/async/handoff.hpp"

namespace tamzel::runtime::worker {

class WorkerHandle {
 public:
  // Asks the worker to stop, from any thread, without waiting. A command
  // not yet taken, or a worker that has ended, makes this a no-op. The loop
  // takes it at its next wait or before its next task; a running task is
  // finished first.
  void shutdown() const;

  // Waits for the worker's end: success after a shutdown, a closed queue or
  // a task that timed out; the Backend error of a failed poll; a Join error
  // when the actor task ended abnormally. Only the first join waits; any
  // later (or concurrent) one succeeds at once.
  Async<Result<void, RuntimeError>> join() const;

 private:
  friend class PooledWorker;
  using Finished = Handoff<Result<void, RuntimeError>>;

  // Holds no reference to the worker's store: a store connected on the
  // worker's runtime must go with that runtime, while a handle may outlive
  // both.
  struct Inner {
    Inner(CommandSender sender, Finished finished)
        : commands(std::move(sender)), join_handle(std::move(finished)) {}

    CommandSender commands;
    // Held only while the join handle is taken out, never while waiting.
    std::mutex join_mu;
    std::optional<Finished> join_handle;
  };

  explicit WorkerHandle(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<Inner> inner_;
};

}  // namespace tamzel::runtime::worker
