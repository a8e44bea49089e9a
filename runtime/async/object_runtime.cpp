#include "runtime/async/object_runtime.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace tamzel::runtime {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
void erase_one(T& items, const typename T::value_type& item) {
  auto found = std::find(items.begin(), items.end(), item);
  if (found != items.end()) items.erase(found);
}

}  // namespace

ObjectRuntime::ObjectRuntime() : work_(boost::asio::make_work_guard(ctx_)) {}

ObjectRuntime::~ObjectRuntime() {
  work_.reset();
  ctx_.stop();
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
    if (!me.jobs.empty()) {
      do_job(lock, me);
      continue;
    }
    if (poll && Clock::now() >= next_poll) {
      lock.unlock();
      poll();
      lock.lock();
      next_poll = Clock::now() + kPollPeriod;
      continue;
    }
    if (!driven_ && returning_.empty() && waiting_.front() == &me) {
      waiting_.pop_front();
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
  DrivingRuntime marker(*this);
  const bool polls = next_poll != Time::max();
  for (;;) {
    // One handler at a time, so that the role is handed on as soon as this
    // caller's operation is done or another thread needs it.
    if (polls) {
      ctx_.run_one_until(next_poll);
    } else {
      ctx_.run_one();
    }
    std::lock_guard lock(mutex_);
    if (me.done || !returning_.empty() || !me.jobs.empty()) return;
    if (polls && Clock::now() >= next_poll) return;
  }
}

void ObjectRuntime::do_job(std::unique_lock<std::mutex>& lock, Caller& me) {
  std::function<void()> job = std::move(me.jobs.front());
  me.jobs.pop_front();
  lock.unlock();
  {
    DrivingRuntime marker(*this);
    job();  // catches whatever the job throws, for its awaiting coroutine
  }
  lock.lock();
}

void ObjectRuntime::release_role() {
  std::lock_guard lock(mutex_);
  driven_ = false;
  changed_.notify_all();
}

void ObjectRuntime::take_role_back() {
  std::unique_lock lock(mutex_);
  const char turn = 0;
  returning_.push_back(&turn);
  // A driver waiting for I/O or a timer would not look at returning_ until
  // something happens: this makes something happen.
  if (driven_) boost::asio::post(ctx_, [] {});
  Caller* me = caller_on(std::this_thread::get_id());
  for (;;) {
    if (!driven_ && returning_.front() == &turn) break;
    if (me != nullptr && !me->jobs.empty()) {
      do_job(lock, *me);
      continue;
    }
    changed_.wait(lock);
  }
  returning_.pop_front();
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
