/*
 * Checks Duration: turning a double count of seconds into whole seconds plus nanoseconds, refusing
 * doubles it cannot hold, whole milliseconds that can pass 64 bits, debug text in a fitting unit,
 * and addition and subtraction that clamp at the ends. Each case builds a Duration through
 * from_secs_f64, from_millis or the constructor, then compares its secs and nanos fields or its
 * text.
 */
#include "core/time/duration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamzel {
namespace {

// One double input and the secs and nanos that from_secs_f64 must give for it.
struct SecsCase {
  double input;
  std::uint64_t secs;
  std::uint32_t nanos;
};

// Rounding works on the double's exact binary value, so 8.2, stored just below 8.2, still gives
// 200000000 ns. Inputs near half a nanosecond round by the side of the half that their exact value
// falls on.
TEST(Duration, FromSecsF64TakesNearestNanosecondOfTheExactValue) {
  const SecsCase cases[] = {
      {8.2, 8, 200000000},         // 8.19999999999999928946... -> 8.2 s, not 8.199999999
      {4.1, 4, 100000000},
      {0.1, 0, 100000000},
      {0.25, 0, 250000000},
      {1.5, 1, 500000000},
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {1e-10, 0, 0},
      {5e-10, 0, 1},               // 0.50000000000000003 ns in binary: rounds up
      {1.5e-9, 0, 1},              // 1.49999999999999999 ns: rounds down
      {2.5e-9, 0, 3},              // 2.50000000000000005 ns: rounds up
      {0.3, 0, 300000000},
      {1e9 + 0.5, 1000000000, 500000000},
      {4503599627370495.5, 4503599627370495, 500000000},
      {18446744073709549568.0, 18446744073709549568ull, 0},  // largest double below 2^64
  };
  for (const auto& c : cases) {
    auto d = Duration::from_secs_f64(c.input);
    ASSERT_TRUE(d.has_value()) << c.input;
    EXPECT_EQ(d->secs, c.secs) << c.input;
    EXPECT_EQ(d->nanos, c.nanos) << c.input;
  }
}

// 1/1024 s is exactly 976562.5 ns, and the tie goes to the even neighbour 976562. 3/1024 s is
// 2929687.5 ns and goes up to the even 2929688.
TEST(Duration, FromSecsF64TiesGoToEven) {
  // m / 1024 s with m odd is exactly k + 0.5 ns.
  EXPECT_EQ(Duration::from_secs_f64(1.0 / 1024)->nanos, 976562u);   // 976562.5
  EXPECT_EQ(Duration::from_secs_f64(3.0 / 1024)->nanos, 2929688u);  // 2929687.5
  EXPECT_EQ(Duration::from_secs_f64(5.0 / 1024)->nanos, 4882812u);  // 4882812.5
}

// Negative values, even a tiny negative subnormal, are refused, as are NaN, both infinities and
// anything from 2^64 up; -0.0 is accepted in the table above.
TEST(Duration, FromSecsF64RefusesValuesOutsideTheRange) {
  const double refused[] = {-1.0,
                            -1e-310,
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity(),
                            18446744073709551616.0,  // 2^64
                            1e300};
  for (double v : refused) EXPECT_FALSE(Duration::from_secs_f64(v).has_value()) << v;
}

// as_millis truncates, so 999999 ns gives 0 ms. Max is 2^64-1 seconds plus a fraction, and
// 18446744073709551615 * 1000 + 999 needs more than 64 bits, hence the u128 text.
TEST(Duration, MillisAreWholeAndMayExceed64Bits) {
  EXPECT_EQ(u128_to_string(Duration::from_secs_f64(4.1)->as_millis()), "4100");
  EXPECT_EQ(u128_to_string(Duration::from_secs_f64(8.2)->as_millis()), "8200");
  EXPECT_EQ(u128_to_string(Duration(0, 999999).as_millis()), "0");
  EXPECT_EQ(u128_to_string(Duration::max().as_millis()), "18446744073709551615999");
}

// The unit chosen here is s, ms, µs (a two-byte UTF-8 micro sign) or ns. The fraction shows only
// the digits needed, so 2 s plus 1 ns prints all nine.
TEST(Duration, DebugTextPicksTheLargestFittingUnit) {
  const std::pair<Duration, const char*> cases[] = {
      {Duration(1, 500000000), "1.5s"}, {Duration::from_millis(250), "250ms"},
      {Duration(0, 1500000), "1.5ms"},  {Duration(0, 12000), "12\xC2\xB5s"},
      {Duration(0, 7), "7ns"},          {Duration(), "0ns"},
      {Duration(30, 0), "30s"},         {Duration(2, 1), "2.000000001s"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(d.debug_text(), text);
}

TEST(Duration, SaturatingArithmetic) {
  EXPECT_EQ(Duration::max().saturating_add(Duration(0, 1)), Duration::max());
  // 600000000 + 600000000 ns carries one second: 1.6 s + 0.6 s gives 2 s and 200000000 ns.
  EXPECT_EQ(Duration(1, 600000000).saturating_add(Duration(0, 600000000)), Duration(2, 200000000));
  EXPECT_EQ(Duration(1, 0).saturating_sub(Duration(2, 0)), Duration());
  // 100 - 200 ns borrows a second: 2 s 100 ns minus 200 ns gives 1 s 999999900 ns.
  EXPECT_EQ(Duration(2, 100).saturating_sub(Duration(0, 200)), Duration(1, 999999900));
}

}  // namespace
}  // namespace tamzel
