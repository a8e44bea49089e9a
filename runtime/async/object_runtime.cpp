#include "runtime/async/object_runtime.hpp"

namespace tamzel::runtime {

ObjectRuntime::ObjectRuntime() : work_(boost::asio::make_work_guard(ctx_)) {}

ObjectRuntime::~ObjectRuntime() {
  work_.reset();
  ctx_.stop();
}

void ObjectRuntime::wait_for(std::unique_lock<std::mutex>& lock, const Waiter& waiter) {
  while (!waiter.done) {
    if (driven_) {
      changed_.wait(lock, [&] { return waiter.done || !driven_; });
      continue;
    }
    driven_ = true;
    lock.unlock();
    {
      DrivingRuntime marker;
      // One handler at a time, so the role is handed back as soon as this
      // caller's own operation has completed.
      for (;;) {
        ctx_.run_one();
        std::lock_guard check(mutex_);
        if (waiter.done) break;
      }
    }
    lock.lock();
    driven_ = false;
    changed_.notify_all();
  }
}

}  // namespace tamzel::runtime
