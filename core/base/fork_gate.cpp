#include "core/base/fork_gate.hpp"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace tamzel::fork_gate {

namespace {

// Threads inside, and whether a fork waits for them to be none. Sequentially
// consistent both ways: a thread that counts itself in and then sees no fork
// is seen by the fork that sets its flag and then counts.
std::atomic<unsigned> g_inside{0};
std::atomic<bool> g_forking{false};
// Held by a fork from the moment it has found nobody inside until it is
// done. A reader, which must not wait for a fork that may wait for it,
// counts itself in under it: before the fork has looked, or after the fork.
std::mutex g_passing;
thread_local unsigned t_depth = 0;
thread_local unsigned t_reading = 0;

// Forks are rare and the work inside is short: a wait polls, so that nothing
// a waiter holds (a mutex, a condition variable's queue) is copied half used
// into a child.
void wait_a_moment() { std::this_thread::sleep_for(std::chrono::microseconds(50)); }

unsigned counted_self() { return t_depth > 0 ? 1 : 0; }

void before_fork() {
  g_forking.store(true);
  for (;;) {
    // The forking thread does not wait for itself.
    while (g_inside.load() != counted_self()) wait_a_moment();
    g_passing.lock();
    if (g_inside.load() == counted_self()) return;
    g_passing.unlock();
  }
}

void after_fork_in_parent() {
  g_forking.store(false);
  g_passing.unlock();
}

void after_fork_in_child() {
  // Only the forking thread came along.
  g_inside.store(counted_self());
  g_forking.store(false);
  g_passing.unlock();
}

void register_once() {
  // Registered by the first thread to come in: a fork before then has
  // nothing to wait for. Fails only for want of memory.
  [[maybe_unused]] static const int registered = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
}

// Counts the calling thread in, unless a fork waits: then it says false and
// counts nothing. A reader is counted in whatever the fork does.
bool count_in() {
  if (t_reading > 0) {
    std::lock_guard passing(g_passing);
    g_inside.fetch_add(1);
    return true;
  }
  g_inside.fetch_add(1);
  if (!g_forking.load()) return true;
  g_inside.fetch_sub(1);
  return false;
}

}  // namespace

void enter() {
  register_once();
  if (t_depth++ > 0) return;
  while (!count_in()) wait_while_forking();
}

void leave() {
  if (--t_depth == 0) g_inside.fetch_sub(1);
}

bool try_enter() {
  register_once();
  if (t_depth > 0 || count_in()) {
    ++t_depth;
    return true;
  }
  return false;
}

void wait_while_forking() {
  while (g_forking.load()) wait_a_moment();
}

void begin_reading() {
  register_once();
  ++t_reading;
}

void end_reading() { --t_reading; }

}  // namespace tamzel::fork_gate
