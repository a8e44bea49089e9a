#pragma once
// A value behind its own reader-writer lock that remembers a writer which
// failed midway. A write guard released while an exception unwinds past it
// may leave the value half changed, so the lock is marked poisoned for good
// and every later reader and writer gets the lock error instead of trusting
// that value. Readers never poison: they change nothing.
//
// Guards are plain blocking locks held only for in-memory work; callers never
// suspend while holding one.
#include <atomic>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/base/result.hpp"
#include "persistence/backend_error.hpp"
#include "persistence/writer_first_mutex.hpp"

namespace tamzel::persistence {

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
