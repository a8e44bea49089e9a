#pragma once
// One object per process, for state that threads of the process share and
// that a child made by fork() must not take over: the child's threads are
// not its parent's, and a lock of the object may have been held at the fork
// by a parent thread the child lacks, for ever there. The first use in a
// child makes it an object of its own; the parent's copy is left as the
// child found it, and leaked.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/base/fork_generation.hpp"

namespace tamzel {

template <class T>
class PerProcess {
 public:
  PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;
  ~PerProcess() {
    Entry* entry = current_.load(std::memory_order_acquire);
    if (entry != nullptr && entry->generation == fork_generation()) delete entry;
  }

  // The calling process's object, made on first use (T's default
  // constructor). Any thread.
  T& get() {
    const std::uint64_t generation = fork_generation();
    Entry* entry = current_.load(std::memory_order_acquire);
    while (entry == nullptr || entry->generation != generation) {
      // The first caller of this process puts its own in place; a caller
      // that loses the race takes the winner's.
      auto fresh = std::make_unique<Entry>(generation);
      if (current_.compare_exchange_strong(entry, fresh.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
        return fresh.release()->value;
      }
    }
    return entry->value;
  }

 private:
  struct Entry {
    explicit Entry(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;
    T value;
  };
  std::atomic<Entry*> current_{nullptr};
};

}  // namespace tamzel
