/*
 * Spawns a pooled worker's actor loop as a coroutine on an executor and returns a handle that can
 * stop it and wait for it. spawn_with_executor makes one command channel, putting its sender in
 * the handle's shared Inner record and its receiver in the actor task. The co_spawn completion
 * handler sets the same Finished value that Inner holds, with the loop's result or with a Join
 * error for an escaped exception. join takes that Finished out under the mutex, so one caller
 * waits on it.
 */
#include "runtime/worker/handle.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "runtime/async/object_runtime.hpp"
#include "runtime/worker/worker.hpp"

namespace tamzel::runtime::worker {

namespace {

RuntimeError join_error(const std::string& what) { return RuntimeError::Join{"worker task failed: " + what}; }

// The worker lives in this frame for as long as its loop runs.
Async<Result<void, RuntimeError>> actor_task(PooledWorker worker, Duration poll_interval, WorkflowMap workflows,
                                             TaskExecutor executor, CommandReceiver commands) {
  // A zero interval ends the task before the loop starts, and the error reaches join as an
  // ordinary result.
  if (poll_interval.is_zero()) co_return Err(join_error("the poll interval must be greater than zero"));
  co_return co_await worker.run_external_actor_loop(poll_interval, std::move(workflows), std::move(executor),
                                                    std::move(commands));
}

}  // namespace

WorkerHandle PooledWorker::spawn_with_executor(const boost::asio::any_io_executor& executor, Duration poll_interval,
                                               WorkflowMap workflows, TaskExecutor executor_fn) && {
  std::shared_ptr<CommandChannel> channel = CommandChannel::make(executor);
  WorkerHandle::Finished finished;
  auto inner = std::make_shared<WorkerHandle::Inner>(CommandSender(channel), finished);
  boost::asio::co_spawn(
      executor,
      detail::boxed(actor_task(std::move(*this), poll_interval, std::move(workflows), std::move(executor_fn),
                               CommandReceiver(channel))),
      [finished](std::exception_ptr escaped, std::optional<Result<void, RuntimeError>> result) {
        if (escaped) {
          finished.set(Err(join_error(extract_panic_message(escaped))));
        } else {
          finished.set(std::move(*result));
        }
      });
  return WorkerHandle(std::move(inner));
}

void WorkerHandle::shutdown() const { (void)inner_->commands.try_send(WorkerCommand::Shutdown); }

Async<Result<void, RuntimeError>> WorkerHandle::join() const {
  std::optional<Finished> taken;
  {
    std::lock_guard lock(inner_->join_mu);
    // The exchange leaves nullopt behind, so the first caller alone owns the Finished value and
    // waits on it outside the lock.
    taken = std::exchange(inner_->join_handle, std::nullopt);
  }
  if (!taken) co_return Result<void, RuntimeError>();
  co_return co_await taken->wait();
}

}  // namespace tamzel::runtime::worker
