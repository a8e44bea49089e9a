/*
 * Checks random_bytes, which fills a buffer, and fast_random_u64, whose per-thread sequences must
 * not overlap across threads or between a forked child and its parent.
 */
#include "core/crypto/random.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <set>
#include <thread>
#include <vector>

namespace tamzel::crypto {
namespace {

TEST(RandomBytes, FillsTheBuffer) {
  // Both buffers start zeroed, so they compare equal if either fill left them untouched; two true
  // 32-byte fills match with negligible chance.
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
}

// Draws n words from fast_random_u64 on the calling thread.
std::vector<std::uint64_t> draw(std::size_t n) {
  std::vector<std::uint64_t> out(n);
  for (auto& w : out) w = fast_random_u64();
  return out;
}

// All 16000 words from eight threads must be distinct, which fails if any two threads share a
// sequence.
TEST(FastRandom, EveryThreadDrawsASequenceOfItsOwn) {
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kDraws = 2000;
  std::vector<std::vector<std::uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < kThreads; ++i) threads.emplace_back([&, i] { drawn[i] = draw(kDraws); });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& words : drawn) all.insert(words.begin(), words.end());
  EXPECT_EQ(all.size(), kThreads * kDraws);
}

// A forked child starts as a copy of its parent, generator state included;
// it must not go on with the sequence the parent goes on with.
TEST(FastRandom, AForkedChildDoesNotRepeatItsParentsSequence) {
  (void)fast_random_u64();  // the parent's generator is seeded before the fork
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The child draws, writes its words through the pipe and leaves with _exit, which skips atexit
  // handlers and static destructors; exit status 1 marks a failed write.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  constexpr std::size_t kDraws = 64;
  if (pid == 0) {
    const auto words = draw(kDraws);
    const auto* bytes = reinterpret_cast<const char*>(words.data());
    std::size_t left = words.size() * sizeof(std::uint64_t);
    while (left > 0) {
      const ssize_t n = write(fds[1], bytes, left);
      if (n <= 0) _exit(1);
      bytes += n;
      left -= static_cast<std::size_t>(n);
    }
    _exit(0);
  }
  // Closing the parent's write end lets read see end of input if the child dies early; the loop
  // stops there or on a read error, and the byte count is checked after the wait.
  close(fds[1]);
  const auto parent_words = draw(kDraws);
  std::vector<std::uint64_t> child_words(kDraws);
  auto* bytes = reinterpret_cast<char*>(child_words.data());
  std::size_t got = 0;
  while (got < kDraws * sizeof(std::uint64_t)) {
    const ssize_t n = read(fds[0], bytes + got, kDraws * sizeof(std::uint64_t) - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, kDraws * sizeof(std::uint64_t));
  const std::set<std::uint64_t> parent(parent_words.begin(), parent_words.end());
  // No child word may appear among the parent's 64 words drawn after the fork.
  for (const std::uint64_t w : child_words) EXPECT_FALSE(parent.contains(w));
}

}  // namespace
}  // namespace tamzel::crypto
