#include "py/worker/live_worker.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <utility>
#include <vector>

#include "core/base/per_process.hpp"
#include "py/binding/interpreter.hpp"
#include "runtime/worker/body_thread.hpp"

namespace tamzel::py::worker {

namespace {

// The live workers and the starts under way, of one process. A child made
// by fork() starts with none of its own (see PerProcess): the workers it
// inherited run in its parent, and its exit must not wait for their
// threads, which are not in the child. Never destroyed: worker threads and
// late Python threads may reach it at any time.
struct LiveWorkers {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::shared_ptr<LiveWorker>> live;
  std::size_t starting = 0;
  bool exiting = false;
};

LiveWorkers& live_workers() {
  static PerProcess<LiveWorkers>* workers = new PerProcess<LiveWorkers>;
  return workers->get();
}

// Joins the workers that ended with no handle left to join them, so their
// threads' resources go back.
void join_forgotten(LiveWorkers& workers) {
  std::erase_if(workers.live, [](const std::shared_ptr<LiveWorker>& worker) {
    if (worker.use_count() > 1 || !worker->ended() || !worker->begin_join()) return false;
    worker->finish_join();
    return true;
  });
}

}  // namespace

LiveWorker::LiveWorker(StartedWorker started)
    : handle_(std::move(started.handle)),
      mark_(started.mark),
      crashed_(std::move(started.crashed)),
      failure_(std::move(started.failure)),
      ended_(std::move(started.ended)),
      thread_(std::move(started.thread)) {}

LiveWorker::~LiveWorker() {
  if (thread_ && thread_->joinable()) thread_->detach();
}

bool LiveWorker::begin_join() {
  std::lock_guard lock(mu_);
  if (joining_ || !thread_) return false;
  joining_ = true;
  return true;
}

bool LiveWorker::wait_ended(const std::function<bool()>& keep_waiting) const {
  constexpr std::chrono::milliseconds kPeriod{100};
  while (ended_.wait_for(kPeriod) != std::future_status::ready) {
    if (!keep_waiting()) return false;
  }
  return true;
}

void LiveWorker::abandon_join() {
  std::lock_guard lock(mu_);
  joining_ = false;
}

LiveWorker::Joined LiveWorker::finish_join() {
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(mu_);
    thread = std::exchange(thread_, std::nullopt);
  }
  if (thread && thread->joinable()) thread->join();
  // The thread has ended, so its last writes are visible here.
  return Joined{crashed_->load(), *failure_};
}

bool LiveWorker::ended() const { return ended_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

bool LiveWorker::runs_bodies_here() const { return runtime::worker::BodyThread::runs_bodies_of(mark_); }

std::shared_ptr<LiveWorker> keep_live(StartedWorker started) {
  auto worker = std::make_shared<LiveWorker>(std::move(started));
  LiveWorkers& workers = live_workers();
  {
    std::lock_guard lock(workers.mu);
    join_forgotten(workers);
    workers.live.push_back(worker);
    --workers.starting;
  }
  workers.changed.notify_all();
  return worker;
}

PyResult<void> may_start() {
  LiveWorkers& workers = live_workers();
  std::lock_guard lock(workers.mu);
  if (workers.exiting) return Err{PyError::runtime_error("cannot start a worker: the interpreter is exiting")};
  ++workers.starting;
  return {};
}

void start_abandoned() {
  LiveWorkers& workers = live_workers();
  {
    std::lock_guard lock(workers.mu);
    --workers.starting;
  }
  workers.changed.notify_all();
}

void forget(const std::shared_ptr<LiveWorker>& worker) {
  LiveWorkers& workers = live_workers();
  std::lock_guard lock(workers.mu);
  std::erase(workers.live, worker);
}

void stop_all_at_exit() {
  LiveWorkers& workers = live_workers();
  {
    // Running bodies need the interpreter to finish.
    Detached detached;
    std::unique_lock lock(workers.mu);
    workers.exiting = true;
    for (;;) {
      workers.changed.wait(lock, [&] { return workers.starting == 0; });
      if (workers.live.empty()) break;
      std::vector<std::shared_ptr<LiveWorker>> stopping = std::exchange(workers.live, {});
      lock.unlock();
      for (const auto& worker : stopping) worker->shutdown();
      for (const auto& worker : stopping) {
        const bool mine = worker->begin_join();
        worker->wait_ended([] { return true; });
        if (mine) worker->finish_join();
      }
      stopping.clear();
      lock.lock();
    }
  }
}

}  // namespace tamzel::py::worker
