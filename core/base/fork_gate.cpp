#include "core/base/fork_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace tamzel::fork_gate {

namespace {

// Threads inside, and whether a fork waits for them to be none. Sequentially
// consistent both ways: a thread that counts itself in and then sees no fork
// is seen by the fork that sets its flag and then counts.
std::atomic<unsigned> g_inside{0};
std::atomic<bool> g_forking{false};
thread_local unsigned t_depth = 0;

// Forks are rare and the work inside is short: a wait polls, so that nothing
// a waiter holds (a mutex, a condition variable's queue) is copied half used
// into a child.
void wait_a_moment() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

unsigned counted_self() { return t_depth > 0 ? 1 : 0; }

void before_fork() {
  g_forking.store(true);
  // The forking thread does not wait for itself.
  while (g_inside.load() != counted_self()) wait_a_moment();
}

void after_fork_in_parent() { g_forking.store(false); }

void after_fork_in_child() {
  // Only the forking thread came along.
  g_inside.store(counted_self());
  g_forking.store(false);
}

}  // namespace

void enter() {
  // Registered by the first thread to come in: a fork before then has
  // nothing to wait for. Fails only for want of memory.
  [[maybe_unused]] static const int registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
  if (t_depth++ > 0) return;
  for (;;) {
    g_inside.fetch_add(1);
    if (!g_forking.load()) return;
    g_inside.fetch_sub(1);
    while (g_forking.load()) wait_a_moment();
  }
}

void leave() {
  if (--t_depth == 0) g_inside.fetch_sub(1);
}

}  // namespace tamzel::fork_gate
