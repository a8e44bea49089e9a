#include "runtime/worker/body_thread.hpp"

#include <atomic>
#include <optional>
#include <system_error>
#include <utility>

#include "core/base/fork_generation.hpp"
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

// The worker whose bodies this thread runs, and the process it runs them in
// (a fork generation); none is 0.
struct BodyMark {
  std::uint64_t worker = 0;
  std::uint64_t process = 0;
};
thread_local BodyMark t_mark;

std::atomic<std::uint64_t> g_last_worker_mark{0};

}  // namespace

std::uint64_t new_worker_mark() { return g_last_worker_mark.fetch_add(1) + 1; }

bool BodyThread::runs_bodies_of(std::uint64_t worker) {
  return t_mark.worker == worker && t_mark.process == fork_generation();
}

BodyThread::BodyThread(std::string name, std::uint64_t worker) : name_(std::move(name)), worker_(worker) {
  servers_.push_back(start(0));
}

BodyThread::Server BodyThread::start(std::uint64_t generation) {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, generation, ended] {
    set_current_thread_name(name_);
    // This thread drives no runtime, so a body may block on one of its own
    // (a client it made, say). Only joining its own worker would wait for
    // the very body that calls it; the mark lets that join refuse.
    t_mark = BodyMark{worker_, fork_generation()};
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
