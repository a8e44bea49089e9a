#pragma once
// A per-object borrow flag that does not rely on the interpreter lock (the
// module runs without it where the interpreter allows): any number of shared
// borrows, or one exclusive borrow. A request that conflicts fails at once;
// nothing ever waits on the flag. Free of Python so it can be tested alone.
#include <atomic>
#include <cstdint>
#include <utility>

#include "core/base/result.hpp"

namespace tamzel::py {

enum class BorrowConflict {
  AlreadyBorrowed,         // an exclusive request met any other borrow
  AlreadyMutablyBorrowed,  // a shared request met an exclusive borrow
};

class BorrowFlag {
 public:
  BorrowFlag() = default;
  // Borrows belong to an object, not to its values: a copied or moved state
  // starts with a free flag.
  BorrowFlag(const BorrowFlag&) noexcept {}
  BorrowFlag& operator=(const BorrowFlag&) = delete;

  bool try_acquire_shared() {
    std::uint64_t current = state_.load(std::memory_order_relaxed);
    do {
      if (current == kExclusive) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acquire,
                                           std::memory_order_relaxed));
    return true;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_acquire_exclusive() {
    std::uint64_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire,
                                          std::memory_order_relaxed);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  static constexpr std::uint64_t kExclusive = UINT64_MAX;
  // 0: free; kExclusive: taken exclusively; otherwise the number of shared borrows.
  std::atomic<std::uint64_t> state_{0};
};

// RAII holders; a moved-from holder releases nothing.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag* flag) : flag_(flag) {}
  SharedBorrow(SharedBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  SharedBorrow(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }

 private:
  BorrowFlag* flag_;
};

class ExclusiveBorrow {
 public:
  explicit ExclusiveBorrow(BorrowFlag* flag) : flag_(flag) {}
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ~ExclusiveBorrow() {
    if (flag_ != nullptr) flag_->release_exclusive();
  }

 private:
  BorrowFlag* flag_;
};

inline Result<SharedBorrow, BorrowConflict> borrow_shared(BorrowFlag& flag) {
  if (!flag.try_acquire_shared()) return Err{BorrowConflict::AlreadyMutablyBorrowed};
  return SharedBorrow(&flag);
}

inline Result<ExclusiveBorrow, BorrowConflict> borrow_exclusive(BorrowFlag& flag) {
  if (!flag.try_acquire_exclusive()) return Err{BorrowConflict::AlreadyBorrowed};
  return ExclusiveBorrow(&flag);
}

}  // namespace tamzel::py
