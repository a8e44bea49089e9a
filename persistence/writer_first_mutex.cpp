#include "persistence/writer_first_mutex.hpp"

#include <mutex>

#include "core/base/fork_gate.hpp"

namespace tamzel::persistence {

namespace {

// The locks of the process. Changed inside the fork gate, so no child finds
// the list half linked or its mutex held.
struct AllLocks {
  std::mutex mu;
  WriterFirstMutex* first = nullptr;
};

// Never destroyed: a lock may outlive every static.
AllLocks& all_locks() {
  static AllLocks* locks = new AllLocks;
  return *locks;
}

}  // namespace

// A reader or a waiting writer of the parent may have left a lock's state
// marked in the child; no writer held one (the gate), so what each guards
// is whole. The child has one thread: nothing else walks the list.
void WriterFirstMutex::reset_all_in_child() {
  for (WriterFirstMutex* m = all_locks().first; m != nullptr; m = m->next_) m->init();
}

WriterFirstMutex::WriterFirstMutex() {
  init();
  // Fails only for want of memory.
  [[maybe_unused]] static const int registered = pthread_atfork(nullptr, nullptr, reset_all_in_child);
  fork_gate::Inside inside;
  AllLocks& locks = all_locks();
  std::lock_guard lock(locks.mu);
  next_ = locks.first;
  if (next_ != nullptr) next_->prev_ = this;
  locks.first = this;
}

WriterFirstMutex::~WriterFirstMutex() {
  {
    fork_gate::Inside inside;
    AllLocks& locks = all_locks();
    std::lock_guard lock(locks.mu);
    if (prev_ != nullptr) prev_->next_ = next_;
    else locks.first = next_;
    if (next_ != nullptr) next_->prev_ = prev_;
  }
  pthread_rwlock_destroy(&lock_);
}

void WriterFirstMutex::init() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  pthread_rwlock_init(&lock_, &attr);
  pthread_rwlockattr_destroy(&attr);
}

void WriterFirstMutex::lock() {
  for (;;) {
    pthread_rwlock_wrlock(&lock_);
    if (fork_gate::try_enter()) return;
    pthread_rwlock_unlock(&lock_);
    fork_gate::wait_while_forking();
  }
}

void WriterFirstMutex::unlock() {
  pthread_rwlock_unlock(&lock_);
  fork_gate::leave();
}

void WriterFirstMutex::lock_shared() {
  fork_gate::begin_reading();
  pthread_rwlock_rdlock(&lock_);
}

void WriterFirstMutex::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
  fork_gate::end_reading();
}

}  // namespace tamzel::persistence
