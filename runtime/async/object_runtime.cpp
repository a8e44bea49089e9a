#include "runtime/async/object_runtime.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

namespace tamzel::runtime {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
void erase_one(T& items, const typename T::value_type& item) {
  auto found = std::find(items.begin(), items.end(), item);
  if (found != items.end()) items.erase(found);
}

template <class Queue>
const void* first_idle(const Queue& queue) {
  for (const auto* turn : queue) {
    if (!turn->busy) return turn;
  }
  return nullptr;
}

}  // namespace

ObjectRuntime::ObjectRuntime() : work_(boost::asio::make_work_guard(ctx_)), bell_(ctx_) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  bell_.assign(fd);
  listen_for_ring();
  process_end::watch(*this);
}

void ObjectRuntime::ring() {
  const std::uint64_t one = 1;
  // Only fails when the counter is full, when a wake-up is due anyway.
  [[maybe_unused]] const ssize_t written = ::write(bell_.native_handle(), &one, sizeof one);
}

void ObjectRuntime::listen_for_ring() {
  bell_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
    if (ec) return;  // the runtime is going away
    std::uint64_t rung = 0;
    [[maybe_unused]] const ssize_t read = ::read(bell_.native_handle(), &rung, sizeof rung);
    listen_for_ring();
  });
}

ObjectRuntime::~ObjectRuntime() {
  process_end::unwatch(*this);
  work_.reset();
  ctx_.stop();
}

void ObjectRuntime::wake_for_end() {
  {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  }
  ring();
}

void ObjectRuntime::park_leaving(std::unique_lock<std::mutex>& lock, Caller* me, Turn* turn) {
  if (me != nullptr) {
    erase_one(waiting_, me);
    erase_one(callers_, me);
  }
  if (turn != nullptr) erase_one(returning_, turn);
  changed_.notify_all();
  lock.unlock();
  process_end::leave_handlers();
  process_end::park();
}

void ObjectRuntime::enter(Caller& me) {
  std::lock_guard lock(mutex_);
  callers_.push_back(&me);
  waiting_.push_back(&me);
}

void ObjectRuntime::wait_for(Caller& me, const Poll& poll) {
  Time next_poll = poll ? Clock::now() + kPollPeriod : Time::max();
  std::unique_lock lock(mutex_);
  while (!me.done) {
    if (process_end::stops_this_thread()) park_leaving(lock, &me, nullptr);
    if (!me.jobs.empty()) {
      do_job(lock, me, me);
      continue;
    }
    if (poll && Clock::now() >= next_poll) {
      lock.unlock();
      poll();
      lock.lock();
      next_poll = Clock::now() + kPollPeriod;
      continue;
    }
    if (role_is_for(me)) {
      erase_one(waiting_, &me);
      driven_ = true;
      lock.unlock();
      drive(me, next_poll);
      lock.lock();
      driven_ = false;
      // Handed on before its own operation was done: wait for another turn.
      if (!me.done) waiting_.push_back(&me);
      changed_.notify_all();
      continue;
    }
    if (poll) {
      changed_.wait_until(lock, next_poll);
    } else {
      changed_.wait(lock);
    }
  }
  erase_one(waiting_, &me);
  erase_one(callers_, &me);
  // Whoever waits behind this caller may be first now.
  changed_.notify_all();
}

void ObjectRuntime::drive(Caller& me, Time next_poll) {
  // Marked as running handlers for the process's end to wait out; it
  // stops at the next handler boundary, and wait_for parks it.
  if (!process_end::enter_handlers()) return;
  struct Unmark {
    ~Unmark() { process_end::leave_handlers(); }
  } unmark;
  DrivingRuntime marker(*this);
  const bool polls = next_poll != Time::max();
  // The clock is read only every so many handlers while handlers keep
  // coming: a poll is due every tenth of a second, not to the handler.
  constexpr unsigned kHandlersPerClockRead = 64;
  for (unsigned handlers = 1;; ++handlers) {
    // One handler at a time, so that the role is handed on as soon as this
    // caller's operation is done or another thread needs it.
    bool look_at_clock = handlers % kHandlersPerClockRead == 0;
    if (!polls) {
      ctx_.run_one();
    } else if (ctx_.poll_one() == 0) {
      ctx_.run_one_until(next_poll);
      look_at_clock = true;
    }
    std::lock_guard lock(mutex_);
    if (me.done || first_idle(returning_) != nullptr || !me.jobs.empty()) return;
    if (process_end::stops_this_thread()) return;
    if (polls && look_at_clock && Clock::now() >= next_poll) return;
  }
}

void ObjectRuntime::do_job(std::unique_lock<std::mutex>& lock, Caller& me, Turn& turn) {
  std::function<void()> job = std::move(me.jobs.front());
  me.jobs.pop_front();
  turn.busy = true;
  // Whoever waits behind this thread may take the role meanwhile.
  changed_.notify_all();
  lock.unlock();
  {
    DrivingRuntime marker(*this);
    job();  // catches whatever the job throws, for its awaiting coroutine
  }
  lock.lock();
  turn.busy = false;
  changed_.notify_all();
}

bool ObjectRuntime::role_is_for(const Turn& turn) const {
  if (driven_) return false;
  if (const void* lender = first_idle(returning_)) return lender == &turn;
  return first_idle(waiting_) == &turn;
}

bool ObjectRuntime::lend_role_if_alone() {
  std::lock_guard lock(mutex_);
  if (callers_.size() != 1) return false;
  driven_ = false;
  // The job is not a handler: the process's end does not wait for it.
  process_end::leave_handlers();
  return true;
}

void ObjectRuntime::take_role_back() {
  std::unique_lock lock(mutex_);
  // Nobody took the role meanwhile and no other lender waits for it: the
  // usual case, with no one else about.
  if (!driven_ && first_idle(returning_) == nullptr) {
    if (!process_end::enter_handlers()) park_leaving(lock, caller_on(std::this_thread::get_id()), nullptr);
    driven_ = true;
    return;
  }
  Turn turn;
  returning_.push_back(&turn);
  // A driver waiting for I/O or a timer would not look at returning_ until
  // something happens: this makes something happen.
  if (driven_) ring();
  Caller* me = caller_on(std::this_thread::get_id());
  for (;;) {
    if (process_end::stops_this_thread()) park_leaving(lock, me, &turn);
    if (role_is_for(turn)) break;
    if (me != nullptr && !me->jobs.empty()) {
      do_job(lock, *me, turn);
      continue;
    }
    changed_.wait(lock);
  }
  erase_one(returning_, &turn);
  if (!process_end::enter_handlers()) park_leaving(lock, me, nullptr);
  driven_ = true;
}

void ObjectRuntime::hand_to(std::thread::id thread, std::function<void()> run) {
  std::lock_guard lock(mutex_);
  Caller* caller = caller_on(thread);
  if (caller == nullptr) throw std::logic_error("no thread waits on this runtime to do the job handed to it");
  caller->jobs.push_back(std::move(run));
  changed_.notify_all();
}

ObjectRuntime::Caller* ObjectRuntime::caller_on(std::thread::id thread) {
  for (Caller* caller : callers_) {
    if (caller->thread == thread) return caller;
  }
  return nullptr;
}

}  // namespace tamzel::runtime
