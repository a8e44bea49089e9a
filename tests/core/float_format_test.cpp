/*
 * Checks shortest round-trip decimal text for f32 and f64 values in plain positional form, the f32
 * JSON form, and the digit string with its power of ten that both forms are built from.
 */
#include "core/text/float_format.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tamzel::text {
namespace {

// Digits are the fewest that identify the f32 value, so 123456789.0f, stored as 123456792, prints
// 123456790. Plain form writes no exponent even for 1e-7 or 1e20.
TEST(FloatFormat, PlainF32UsesShortestDigitsOfTheF32Value) {
  const std::pair<float, const char*> cases[] = {
      {0.1f, "0.1"},        {123456789.0f, "123456790"}, {2.0f, "2"},
      {1.5f, "1.5"},        {1e-7f, "0.0000001"},        {0.0f, "0"},
      {-2.5f, "-2.5"},      {1e20f, "100000000000000000000"},
      {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {std::numeric_limits<float>::infinity(), "inf"},
      {-std::numeric_limits<float>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_plain(v), text) << text;
}

TEST(FloatFormat, PlainF64) {
  EXPECT_EQ(format_plain(0.1), "0.1");
  // Widening 0.1f keeps the f32 value, and that value needs seventeen digits to be told apart as
  // an f64.
  EXPECT_EQ(format_plain(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(format_plain(1e21), "1000000000000000000000");
}

// JSON text always carries a fraction or an exponent. In these cases 1e13 and 1.5e-7 take an
// exponent while 1e12 and 1e-6 stay positional, and non-finite values become null.
TEST(FloatFormat, JsonF32Form) {
  const std::pair<float, const char*> cases[] = {
      {2.0f, "2.0"},     {1.5f, "1.5"},       {0.25f, "0.25"},  {0.0f, "0.0"},
      {1e13f, "1e+13"},  {1.5e-7f, "1.5e-7"}, {1e12f, "1000000000000.0"},
      {1e-6f, "0.000001"}, {-3.0f, "-3.0"},   {123456789.0f, "123456790.0"},
      {std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(format_json_f32(v), text) << text;
}

// The exponent is the power of ten of the first digit: 1.2345679e8 gives 8, and 1.25e-3 gives -3.
TEST(FloatFormat, ShortestDigitsExposeTheExponentOfTheFirstDigit) {
  auto d = shortest_digits(123456789.0f);
  EXPECT_EQ(d.digits, "12345679");
  EXPECT_EQ(d.exponent, 8);
  d = shortest_digits(0.00125);
  EXPECT_EQ(d.digits, "125");
  EXPECT_EQ(d.exponent, -3);
}

}  // namespace
}  // namespace tamzel::text
