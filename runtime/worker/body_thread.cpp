#include "runtime/worker/body_thread.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/thread_name.hpp"
#include "core/model/context.hpp"
#include "runtime/async/handed_job.hpp"

namespace tamzel::runtime::worker {

namespace {

using executors::TaskOutcome;

Async<TaskOutcome> await_body(std::shared_ptr<BodyThread> thread, executors::SyncTaskExecutor body,
                              std::string task_id, SharedBytes input) {
  // Read on the worker's thread, inside the task's context scope.
  std::optional<TaskExecutionContext> context = task_context_in(ContextSlot::WorkerTask);
  auto job = [body = std::move(body), task_id = std::move(task_id), input = std::move(input),
              context = std::move(context)]() mutable {
    std::optional<TaskContextScope> scope;
    if (context) scope.emplace(ContextSlot::WorkerTask, std::move(*context));
    return body(task_id, std::move(input));
  };
  BodyThread& runner = *thread;
  auto post = [&runner](std::function<void()> run) { runner.post(std::move(run)); };
  // A body given up while it runs keeps its thread; the ones after it must
  // not wait for it.
  auto abandoned = [&runner] { runner.abandon_running(); };
  co_return co_await await_handed<TaskOutcome>(std::move(job), post, abandoned);
}

}  // namespace

namespace {
thread_local bool on_body_thread = false;
}  // namespace

bool BodyThread::on_this_thread() { return on_body_thread; }

BodyThread::BodyThread(std::string name) : name_(std::move(name)) { servers_.push_back(start(0)); }

BodyThread::Server BodyThread::start(std::uint64_t generation) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, generation, ended] {
    set_current_thread_name(name_);
    // This thread drives no runtime, so a body may block on one of its own
    // (a client it made, say). Only joining a worker would wait for the very
    // body that calls it; the mark lets that join refuse.
    on_body_thread = true;
    serve(generation);
    ended->store(true);
  });
  return Server{std::move(thread), std::move(ended)};
}

BodyThread::~BodyThread() {
  std::vector<Server> servers;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    jobs_.clear();
    servers = std::move(servers_);
  }
  changed_.notify_all();
  for (Server& server : servers) server.thread.join();
}

void BodyThread::post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  changed_.notify_all();
}

void BodyThread::abandon_running() {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // Threads that finished their abandoned body are gone already; joining
  // them here keeps the list from growing with every give-up.
  std::erase_if(servers_, [](Server& server) {
    if (!server.ended->load()) return false;
    server.thread.join();
    return true;
  });
  try {
    servers_.push_back(start(generation_ + 1));
  } catch (const std::system_error&) {
    return;  // no thread to spare: the bodies wait for the current one
  }
  ++generation_;
  changed_.notify_all();
}

void BodyThread::serve(std::uint64_t generation) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] {
        return stopping_ || generation_ > generation || (generation_ == generation && !jobs_.empty());
      });
      if (stopping_ || generation_ > generation) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    job();
  }
}

executors::TaskExecutor run_on_body_thread(std::shared_ptr<BodyThread> thread, executors::SyncTaskExecutor body) {
  return [thread = std::move(thread), body = std::move(body)](std::string_view task_id, SharedBytes input) {
    // The id is copied: a body given up on may outlive the caller's text.
    return await_body(thread, body, std::string(task_id), std::move(input));
  };
}

}  // namespace tamzel::runtime::worker
