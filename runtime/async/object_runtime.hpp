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
// that very thread (which then drives, inside a handler) while no other
// thread waits on the runtime, it runs the job right there, so the
// operation does not suspend for it, and lends the role out for the job's
// length: a caller that comes meanwhile drives its own operation. The
// lender takes the role back afterwards ahead of every thread that merely
// waits: the driver of the moment hands it over after its current handler,
// and lenders take it back in the order they asked. Otherwise it hands the
// job to its thread, which does it while it waits, without the role, and
// the operation resumes once the job is done. (With others about, the job
// waits for the end of the handler that reached it even on its own thread:
// the runtime is built for one thread at a time, so what a handler queues
// for later reaches the others only once that handler has ended.) So a task
// body never holds up a pause, a status query or another run on the same
// object: a call waits at most for store work already in flight.
//
// The process's end. Once it has begun (process_end.hpp), a thread other
// than the one ending the process stops driving at its next handler
// boundary, gives up its place in the queues and parks for good; so does a
// lender coming back from its job. Threads that wait for I/O or a turn are
// woken to do so.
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
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/async.hpp"
#include "runtime/async/driving_marker.hpp"
#include "runtime/async/handed_job.hpp"
#include "runtime/async/process_end.hpp"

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

  // Wakes every thread that drives or waits here, to look at the process's
  // end (see process_end::begin).
  void wake_for_end();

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

  // run_on's way without suspending, for a coroutine that awaits run_on
  // only when this cannot be taken (saving a coroutine frame per job): when
  // the calling thread is `thread` and no other thread waits on the
  // runtime, does the job right here with the role lent out and gives its
  // result; else gives none and does nothing.
  template <class Job>
  auto try_here(std::thread::id thread, Job& job) -> std::optional<decltype(job())>;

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

  // Gives the role up for a job on the driving thread, when no other thread
  // waits on the runtime; whether it did.
  bool lend_role_if_alone();
  // Waits until the role can be taken back and takes it.
  void take_role_back();
  // Takes the role back when the lent job is done, also when it threw.
  struct RoleLent {
    ObjectRuntime& runtime;
    ~RoleLent() { runtime.take_role_back(); }
  };
  // Takes `me` (may be null) and `turn` (may be null) out of every queue
  // and parks the thread for good; see process_end. The lock is held on
  // entry.
  [[noreturn]] void park_leaving(std::unique_lock<std::mutex>& lock, Caller* me, Turn* turn);
  // Queues `run` for the thread waiting as `thread`.
  void hand_to(std::thread::id thread, std::function<void()> run);
  Caller* caller_on(std::thread::id thread);
  // Wakes the driver wherever it waits. A handler posted from inside a
  // handler would wait in that thread's own queue, unseen by the driver
  // until the handler ends, and a lender is inside one.
  void ring();
  void listen_for_ring();

  // One thread at a time runs handlers (a lender is parked inside one, not
  // running it), which is what the hint promises.
  boost::asio::io_context ctx_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // An event descriptor the runtime always listens to (see ring()).
  boost::asio::posix::stream_descriptor bell_;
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

template <class Job>
auto ObjectRuntime::try_here(std::thread::id thread, Job& job) -> std::optional<decltype(job())> {
  if (std::this_thread::get_id() != thread || !lend_role_if_alone()) return std::nullopt;
  RoleLent lent{*this};
  return job();
}

template <class T, class Job>
Async<T> ObjectRuntime::run_on(std::thread::id thread, Job job) {
  if (std::optional<T> done = try_here(thread, job)) co_return std::move(*done);
  auto post = [this, thread](std::function<void()> run) { hand_to(thread, std::move(run)); };
  auto abandoned = [] {};
  co_return co_await await_handed<T>(std::move(job), post, abandoned);
}

}  // namespace tamzel::runtime
