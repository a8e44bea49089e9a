#pragma once
// A value behind its own reader-writer lock that remembers a writer which
// failed midway. A write guard released while an exception unwinds past it
// may leave the value half changed, so the lock is marked poisoned for good
// and every later reader and writer gets the lock error instead of trusting
// that value. Readers never poison: they change nothing.
//
// Guards are plain blocking locks held only for in-memory work; callers never
// suspend while holding one.
#include <pthread.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/base/fork_gate.hpp"
#include "core/base/result.hpp"
#include "persistence/backend_error.hpp"

namespace tamzel::persistence {

// A reader-writer lock that lets a waiting writer in before new readers.
// The default one lets readers in as long as any reader holds it, so
// workers polling back to back (each poll a long read of every snapshot)
// could keep a save waiting for good. No thread may take the same lock for
// reading twice: a writer queued in between would wait for it, and it for
// the writer. A holder, and a thread waiting to hold it, is inside the fork
// gate (core/base/fork_gate.hpp): a lock and its unlock happen on one thread.
class WriterFirstMutex {
 public:
  WriterFirstMutex() {
    pthread_rwlockattr_t attr;
    pthread_rwlockattr_init(&attr);
    pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
    pthread_rwlock_init(&lock_, &attr);
    pthread_rwlockattr_destroy(&attr);
  }
  ~WriterFirstMutex() { pthread_rwlock_destroy(&lock_); }
  WriterFirstMutex(const WriterFirstMutex&) = delete;
  WriterFirstMutex& operator=(const WriterFirstMutex&) = delete;

  void lock() {
    fork_gate::enter();
    pthread_rwlock_wrlock(&lock_);
  }
  void unlock() {
    pthread_rwlock_unlock(&lock_);
    fork_gate::leave();
  }
  void lock_shared() {
    fork_gate::enter();
    pthread_rwlock_rdlock(&lock_);
  }
  void unlock_shared() {
    pthread_rwlock_unlock(&lock_);
    fork_gate::leave();
  }

 private:
  pthread_rwlock_t lock_;
};

// "Lock error: poisoned lock: another task failed inside", as a Backend error.
inline BackendError poisoned_lock_error() {
  return BackendError::backend("Lock error: poisoned lock: another task failed inside");
}

template <class T>
class Guarded {
 public:
  class ReadGuard {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class Guarded;
    ReadGuard(std::shared_lock<WriterFirstMutex> lock, const T* value) : lock_(std::move(lock)), value_(value) {}
    std::shared_lock<WriterFirstMutex> lock_;
    const T* value_;
  };

  class WriteGuard {
   public:
    WriteGuard(WriteGuard&& other) noexcept
        : lock_(std::move(other.lock_)),
          owner_(std::exchange(other.owner_, nullptr)),
          unwinding_at_entry_(other.unwinding_at_entry_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
      // More exceptions in flight than when the lock was taken: this holder
      // is being unwound mid-change.
      if (owner_ && std::uncaught_exceptions() > unwinding_at_entry_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class Guarded;
    WriteGuard(std::unique_lock<WriterFirstMutex> lock, Guarded* owner)
        : lock_(std::move(lock)), owner_(owner), unwinding_at_entry_(std::uncaught_exceptions()) {}
    std::unique_lock<WriterFirstMutex> lock_;
    Guarded* owner_;
    int unwinding_at_entry_;
  };

  Guarded() = default;
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Result<ReadGuard, BackendError> read() const {
    std::shared_lock lock(mutex_);
    if (poisoned()) return Err(poisoned_lock_error());
    return ReadGuard(std::move(lock), &value_);
  }

  Result<WriteGuard, BackendError> write() {
    std::unique_lock lock(mutex_);
    if (poisoned()) return Err(poisoned_lock_error());
    return WriteGuard(std::move(lock), this);
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }

 private:
  mutable WriterFirstMutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace tamzel::persistence
