#pragma once
// The single-threaded runtime an object that talks to a backend owns (a
// durable engine, a client, a PostgreSQL backend object, a worker thread).
// It has no thread of its own: a blocking call spawns its operation on the
// runtime and waits for that operation alone.
//
// Driving. One thread at a time, the driver, runs the runtime's handlers,
// everyone's: whatever a waiting call needs goes on while anyone drives.
// A waiting call drives when the role is free and its turn has come, until
// its own operation is done; while another thread drives, it sleeps until
// its operation is done or the role is free for it. Waiting threads take
// the free role in the order they began to wait.
//
// Jobs on the waiting thread. An operation may have synchronous work that
// must be done on the thread that waits for it: a durable run's task bodies
// run on the thread that called run. run_on() does such a job. Called on
// that very thread (which then drives, inside a handler), it lends the role
// out for the job's length, so that the other callers' operations go on
// while the job runs, and takes it back afterwards ahead of every thread
// that merely waits: the driver of the moment hands it over after its
// current handler, and lenders take it back in the order they asked. Called
// on another thread (one that drove the operation on while its owner
// waited), it hands the job to the owner, which does it while it waits, and
// resumes once the job is done. So a task body never holds up a pause, a
// status query or another run on the same object: a call waits at most for
// store work already in flight.
//
// Callers must not be attached to the Python interpreter while they wait.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/base/async.hpp"
#include "runtime/async/driving_marker.hpp"
#include "runtime/async/handed_job.hpp"

namespace tamzel::runtime {

class ObjectRuntime {
 public:
  // Called now and then on a waiting thread (see run).
  using Poll = std::function<void()>;
  static constexpr std::chrono::milliseconds kPollPeriod{100};

  ObjectRuntime();
  ~ObjectRuntime();
  ObjectRuntime(const ObjectRuntime&) = delete;
  ObjectRuntime& operator=(const ObjectRuntime&) = delete;

  boost::asio::io_context& context() { return ctx_; }

  // Runs `op` on this runtime and blocks until it is done; an exception
  // escaping the operation is rethrown here. A `poll` given is called on
  // this thread about every kPollPeriod while it waits, at moments when it
  // neither drives nor does a job (a caller looks for an interrupt there).
  template <class T>
  T run(Async<T> op, const Poll& poll = {});

  // Does `job` (a callable returning T) on `thread`, which must be waiting
  // in run() on this runtime for the operation that awaits this; see above.
  // While the job runs, its thread is marked as working for this runtime.
  template <class T, class Job>
  Async<T> run_on(std::thread::id thread, Job job);

 private:
  using Time = std::chrono::steady_clock::time_point;

  // A thread's place in a queue for the role. One busy with a job is passed
  // over: the role does not wait for a job to end.
  struct Turn {
    bool busy = false;
  };
  // A thread inside run().
  struct Caller : Turn {
    std::thread::id thread = std::this_thread::get_id();
    bool done = false;
    std::deque<std::function<void()>> jobs;  // handed to this thread
  };

  // Adds a caller, which then waits for a turn; wait_for() removes it.
  void enter(Caller& me);
  // Drives, does jobs or sleeps until `me.done`.
  void wait_for(Caller& me, const Poll& poll);
  // Runs handlers as the driver until `me.done`, or until the role is to be
  // handed on (a lender wants it back, a job waits for this thread, a poll
  // is due).
  void drive(Caller& me, Time next_poll);
  // Does the first job handed to `me`, with `turn` marked busy meanwhile;
  // the lock is held on entry and return.
  void do_job(std::unique_lock<std::mutex>& lock, Caller& me, Turn& turn);
  // Whether the free role is for `turn`: the first idle lender's, else the
  // first idle waiter's.
  bool role_is_for(const Turn& turn) const;

  template <class Job>
  auto lend_role_for(Job& job) -> decltype(job());
  void release_role();
  // Waits until the role can be taken back and takes it.
  void take_role_back();
  // Queues `run` for the thread waiting as `thread`.
  void hand_to(std::thread::id thread, std::function<void()> run);
  Caller* caller_on(std::thread::id thread);

  boost::asio::io_context ctx_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Everything below is guarded by mutex_.
  bool driven_ = false;
  std::vector<Caller*> callers_;
  // Threads waiting for a free role, in the order they began to wait.
  std::deque<Caller*> waiting_;
  // Lenders waiting to take the role back, in the order they asked; they go
  // before every thread in waiting_.
  std::deque<Turn*> returning_;
};

template <class T>
T ObjectRuntime::run(Async<T> op, const Poll& poll) {
  Caller me;
  std::optional<T> result;
  std::exception_ptr failure;
  // Known before the operation starts, so that a job it hands to this
  // thread finds it.
  enter(me);
  boost::asio::co_spawn(ctx_, detail::boxed(std::move(op)),
                        [this, &me, &result, &failure](std::exception_ptr e, std::optional<T> value) {
                          std::lock_guard lock(mutex_);
                          failure = e;
                          result = std::move(value);
                          me.done = true;
                          changed_.notify_all();
                        });
  wait_for(me, poll);
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

template <class T, class Job>
Async<T> ObjectRuntime::run_on(std::thread::id thread, Job job) {
  // On its own thread the job runs inside the handler that awaits it, so
  // the awaiting operation does not suspend for it.
  if (std::this_thread::get_id() == thread) co_return lend_role_for(job);
  auto post = [this, thread](std::function<void()> run) { hand_to(thread, std::move(run)); };
  auto abandoned = [] {};
  co_return co_await await_handed<T>(std::move(job), post, abandoned);
}

template <class Job>
auto ObjectRuntime::lend_role_for(Job& job) -> decltype(job()) {
  release_role();
  struct TakeBack {
    ObjectRuntime& runtime;
    ~TakeBack() { runtime.take_role_back(); }
  } take_back{*this};
  return job();
}

}  // namespace tamzel::runtime
