/*
 * Checks RetryBackoff against a table of policies, each mapped to the delays next_delay hands out
 * before it returns empty, and checks that attempts() counts only the delays actually handed out.
 * A missing policy or a zero retry count gives no delays at all.
 */
#include <gtest/gtest.h>

#include "runtime/execution/helpers.hpp"

namespace tamzel::runtime::helpers {
namespace {

// Builds a fresh back-off for each policy and collects delays until next_delay returns empty, so
// the vector's length is the number of retries the policy allows.
std::vector<Duration> delays(const std::optional<RetryPolicy>& policy) {
  RetryBackoff backoff(policy);
  std::vector<Duration> out;
  // Bounded so a back-off that never runs out still ends the test.
  for (int i = 0; i < 10; ++i) {
    auto d = backoff.next_delay();
    if (!d) break;
    out.push_back(*d);
  }
  return out;
}

// Short builders so the expected sequences in the table stay readable.
Duration s(std::uint64_t secs) { return Duration::from_secs(secs); }
Duration ms(std::uint64_t millis) { return Duration::from_millis(millis); }

TEST(RetryBackoffTest, DelaySequences) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<RetryPolicy> policy;
    std::vector<Duration> delays;
  };
  // Each delay is the previous one times the multiplier, clamped to the cap if one is set. In
  // "capped", 1 s and 2 s pass unchanged, then 4 s is clamped to 3 s. In "initial above the cap",
  // the first delay of 5 s is kept as given and only later delays are clamped. A negative
  // multiplier, or 2^63 s doubled, gives Duration::max(). A NaN multiplier with a cap gives the
  // cap.
  const Case cases[] = {
      {"no policy", std::nullopt, {}},
      {"no retries", RetryPolicy{0, s(1), 2.0f, std::nullopt}, {}},
      {"doubling", RetryPolicy{3, s(1), 2.0f, std::nullopt}, {s(1), s(2), s(4)}},
      {"capped", RetryPolicy{5, s(1), 2.0f, s(3)}, {s(1), s(2), s(3), s(3), s(3)}},
      {"initial above the cap", RetryPolicy{3, s(5), 2.0f, s(3)}, {s(5), s(3), s(3)}},
      {"constant", RetryPolicy{3, ms(250), 1.0f, std::nullopt}, {ms(250), ms(250), ms(250)}},
      {"zero multiplier", RetryPolicy{3, s(1), 0.0f, std::nullopt}, {s(1), Duration(), Duration()}},
      // 0.1 s is 0.100000001490116 as f32; times 1.5 rounds (in f32) to
      // 0.150000005960464, whose nearest nanosecond is 150000006.
      {"f32 product", RetryPolicy{2, ms(100), 1.5f, std::nullopt}, {ms(100), Duration(0, 150'000'006)}},
      {"negative multiplier", RetryPolicy{2, s(1), -2.0f, std::nullopt}, {s(1), Duration::max()}},
      {"NaN multiplier, capped", RetryPolicy{3, s(1), nan, s(10)}, {s(1), s(10), s(10)}},
      {"overflow", RetryPolicy{2, s(std::uint64_t{1} << 63), 2.0f, std::nullopt},
       {s(std::uint64_t{1} << 63), Duration::max()}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(delays(c.policy), c.delays) << c.name;
  }
}

// With two retries, two delays are granted. The third call is refused and leaves the count at 2.
TEST(RetryBackoffTest, CountsAttemptsUpToTheMaximum) {
  RetryBackoff backoff(RetryPolicy{2, s(1), 2.0f, std::nullopt});
  EXPECT_TRUE(backoff.next_delay());
  EXPECT_TRUE(backoff.next_delay());
  EXPECT_EQ(backoff.attempts(), 2u);
  EXPECT_FALSE(backoff.next_delay());
  EXPECT_EQ(backoff.attempts(), 2u);
}

}  // namespace
}  // namespace tamzel::runtime::helpers
