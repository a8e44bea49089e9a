#include "core/base/thread_name.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <thread>

namespace tamzel {
namespace {

TEST(ThreadName, TruncatesToFifteenBytesOnACharacterBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"tamzel-worker-1", "tamzel-worker-1"},
      {"tamzel-worker-12345", "tamzel-worker-1"},
      // "é" is two bytes at offsets 14-15: it does not fit and is dropped whole
      {"tamzel-worker-\xC3\xA9", "tamzel-worker-"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(truncate_thread_name(in), out);
}

TEST(ThreadName, LongNamesStillNameTheThread) {
  std::string seen;
  std::thread t([&] {
    set_current_thread_name("tamzel-worker-a-very-long-id");
    char buf[32] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    seen = buf;
  });
  t.join();
  EXPECT_EQ(seen, "tamzel-worker-a");
}

}  // namespace
}  // namespace tamzel
