// A child made by fork() while another thread holds a store lock gets the
// store unlocked and whole: the fork waits for a writer, whose nested locks
// still pass, and for nothing else; a reader, which may hold its lock for
// long, holds up no fork, and the child finds its lock free.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "persistence/guarded.hpp"

namespace tamzel::testing {
namespace {

using persistence::Guarded;

// Set by a fork handler that runs before the store's own: the fork has
// begun and the store's gate has yet to see it.
std::atomic<bool> g_fork_begun{false};

void note_fork_begun() {
  g_fork_begun.store(true);
  g_fork_begun.notify_all();
}

// What the child finds, as its exit status: 0 for both values whole.
int child_reads(const Guarded<int>& first, const Guarded<int>& second) {
  auto a = first.read();
  auto b = second.read();
  return a && b && **a == 2 && **b == 2 ? 0 : 1;
}

// The child's exit status, or -1 when it did not end within a minute (a
// lock held for good in it).
int wait_for_child(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < give_up) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(ForkGate, AForkWaitsForAHeldStoreLockAndTheChildFindsTheValueWholeAndFree) {
  Guarded<int> first;
  Guarded<int> second;
  // The store registers its fork handler at its first lock: one taken here
  // makes sure of it, whatever ran before. This one, registered after it,
  // runs before it.
  (void)first.read();
  static const int registered = pthread_atfork(note_fork_begun, nullptr, nullptr);
  ASSERT_EQ(registered, 0);
  g_fork_begun.store(false);

  std::atomic<bool> held{false};
  std::atomic<bool> forked{false};
  std::thread holder([&] {
    {
      auto writer = first.write();
      **writer = 1;
      held.store(true);
      held.notify_all();
      // Midway through its change when the fork begins, it finishes it,
      // taking a second lock on the way.
      g_fork_begun.wait(false);
      {
        auto nested = second.write();
        **nested = 2;
      }
      **writer = 2;
    }
    // Nothing that allocates runs beside the fork (a sanitizer's allocator
    // would stay locked in the child).
    forked.wait(false);
  });
  held.wait(false);

  const pid_t pid = fork();
  if (pid == 0) _exit(child_reads(first, second));
  forked.store(true);
  forked.notify_all();
  holder.join();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(wait_for_child(pid), 0);
  // The parent's locks were let go of as usual.
  EXPECT_EQ(**first.write(), 2);
}

TEST(ForkGate, AForkGoesOnWhileAReaderHoldsItsLockAndTheChildWritesUnderIt) {
  Guarded<int> value;
  (void)value.read();
  std::atomic<bool> reading{false};
  std::atomic<bool> forked{false};
  bool gave_up = false;
  std::thread reader([&] {
    auto held = value.read();
    reading.store(true);
    reading.notify_all();
    // Let go of only after the fork, or, should the fork wait for this
    // reader, after a minute: the fork then comes too late.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!forked.load()) {
      if (std::chrono::steady_clock::now() > give_up) {
        gave_up = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  reading.wait(false);

  const pid_t pid = fork();
  if (pid == 0) {
    // The parent's reader is not here: a lock still marked held by it
    // would keep this write waiting for good.
    auto writer = value.write();
    _exit(writer ? 0 : 1);
  }
  forked.store(true);
  reader.join();
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(gave_up);
  EXPECT_EQ(wait_for_child(pid), 0);
  EXPECT_TRUE(value.write());
}

}  // namespace
}  // namespace tamzel::testing
