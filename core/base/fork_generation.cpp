/*
 * Keeps a process-wide counter that a fork handler raises in each new child, so callers can detect
 * a fork.
 */
#include "core/base/fork_generation.hpp"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace tamzel {

namespace {

std::atomic<std::uint64_t> g_generation{0};

void count_fork_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

std::uint64_t fork_generation() {
  static std::once_flag registered;
  // The child keeps both the handler and this flag, so nothing registers twice.
  std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, count_fork_in_child); });
  return g_generation.load(std::memory_order_relaxed);
}

}  // namespace tamzel
