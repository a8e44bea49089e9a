/*
 * Checks UtcInstant: building it from Unix seconds and nanoseconds, RFC 3339 text with a fraction
 * of zero, three, six or nine digits, and signed expanded years outside 0000 to 9999. Also checks
 * addition and subtraction of a Duration that clamp at min and max, and a parser that accepts
 * common relaxations. Its error messages are checked too, as are expanded years read back.
 */
#include "core/time/instant.hpp"

#include <gtest/gtest.h>

namespace tamzel {
namespace {

// The fraction takes the fewest of 3, 6 or 9 digits that hold the nanoseconds without loss: 1000
// ns needs six digits, 1 ns needs nine.
TEST(UtcInstant, Rfc3339FractionHasNoneThreeSixOrNineDigits) {
  const std::int64_t t = 1765546800;  // 2025-12-12T13:40:00Z
  const std::pair<std::uint32_t, const char*> cases[] = {
      {0, "2025-12-12T13:40:00Z"},
      {123000000, "2025-12-12T13:40:00.123Z"},
      {123456000, "2025-12-12T13:40:00.123456Z"},
      {123456789, "2025-12-12T13:40:00.123456789Z"},
      {1000, "2025-12-12T13:40:00.000001Z"},
      {1, "2025-12-12T13:40:00.000000001Z"},
  };
  for (const auto& [nanos, text] : cases) {
    EXPECT_EQ(UtcInstant::from_unix(t, nanos).rfc3339_z(), text);
  }
  // The offset and display forms also keep three digits for 500000000 ns.
  EXPECT_EQ(UtcInstant::from_unix(t, 500000000).rfc3339_offset(), "2025-12-12T13:40:00.500+00:00");
  EXPECT_EQ(UtcInstant::from_unix(t, 500000000).display(), "2025-12-12 13:40:00.500 UTC");
}

// Years past 9999 take a plus sign and five digits, and years before 0000 a minus sign; year 0000
// itself has no sign.
TEST(UtcInstant, CalendarEdges) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "+10000-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {-62167219201, "-0001-12-31T23:59:59Z"},
  };
  for (const auto& [secs, text] : cases) {
    EXPECT_EQ(UtcInstant::from_unix(secs).rfc3339_z(), text);
    auto back = UtcInstant::parse_rfc3339(text);
    // Round trip is checked here only for four-digit years; the expanded-year test below reads
    // signed years back.
    if (secs >= -62167219200 && secs <= 253402300799) {
      ASSERT_TRUE(back.ok()) << text;
      EXPECT_EQ(back->unix_secs(), secs);
    }
  }
  // These are the clamping ends used by the saturating arithmetic.
  EXPECT_EQ(UtcInstant::max().rfc3339_z(), "+262143-12-31T23:59:59.999999999Z");
  EXPECT_EQ(UtcInstant::min().rfc3339_z(), "-262144-01-01T00:00:00Z");
}

// Adding Duration::max clamps to max instead of wrapping, and from_unix with INT64_MAX seconds
// clamps too. duration_since an earlier instant gives zero.
TEST(UtcInstant, ArithmeticSaturatesInsteadOfWrapping) {
  const auto now = UtcInstant::from_unix(1765546800);
  EXPECT_EQ(now.saturating_add(Duration::max()), UtcInstant::max());
  EXPECT_EQ(now.saturating_sub(Duration::max()), UtcInstant::min());
  EXPECT_EQ(UtcInstant::max().saturating_add(Duration(0, 1)), UtcInstant::max());
  EXPECT_EQ(now.saturating_add(Duration(1, 500000000)), UtcInstant::from_unix(1765546801, 500000000));
  // 100 ns minus 200 ns borrows a second: 10 s 100 ns becomes 9 s 999999900 ns.
  EXPECT_EQ(UtcInstant::from_unix(10, 100).saturating_sub(Duration(0, 200)),
            UtcInstant::from_unix(9, 999999900));
  EXPECT_EQ(UtcInstant::from_unix(12, 0).duration_since(UtcInstant::from_unix(10, 500)),
            Duration(1, 999999500));
  EXPECT_EQ(UtcInstant::from_unix(10).duration_since(UtcInstant::from_unix(12)), Duration());
  EXPECT_EQ(UtcInstant::from_unix(INT64_MAX), UtcInstant::max());
}

// Lowercase t and z, a space separator and a UTC suffix are all accepted. The offset is
// subtracted: 14:40+01:00 and 12:10-01:30 both give 13:40Z.
TEST(UtcInstant, ParseAcceptsTheUsualRelaxations) {
  const std::pair<const char*, std::int64_t> ok[] = {
      {"2025-12-12T13:40:00Z", 1765546800},       {"2025-12-12t13:40:00z", 1765546800},
      {"2025-12-12 13:40:00UTC", 1765546800},     {"2025-12-12T13:40:00utc", 1765546800},
      {"2025-12-12T14:40:00+01:00", 1765546800},  {"2025-12-12T12:10:00-01:30", 1765546800},
  };
  for (const auto& [text, secs] : ok) {
    auto r = UtcInstant::parse_rfc3339(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error();
    EXPECT_EQ(r->unix_secs(), secs) << text;
  }
  // Fraction digits past nine are dropped, not rounded: .1234567891 gives 123456789 ns.
  auto frac = UtcInstant::parse_rfc3339("2025-12-12T13:40:00.1234567891Z");
  ASSERT_TRUE(frac.ok());
  EXPECT_EQ(frac->subsec_nanos(), 123456789u);
}

// Month 13 and 29 February in a non-leap year are range errors, not character errors.
TEST(UtcInstant, ParseErrorsNameTheProblem) {
  const std::pair<const char*, const char*> bad[] = {
      {"2025-12-12", "premature end of input"},
      {"2025-12-12T13:40:00", "premature end of input"},
      {"2025-12-12X13:40:00Z", "input contains invalid characters"},
      {"2025-13-12T13:40:00Z", "input is out of range"},
      {"2025-02-29T13:40:00Z", "input is out of range"},
      {"2025-12-12T13:40:00Zjunk", "trailing input"},
      {"", "premature end of input"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = UtcInstant::parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), msg) << text;
  }
}

}  // namespace
}  // namespace tamzel

namespace tamzel {
namespace {

// Saturated times (a huge retry delay or timeout) are written with an
// expanded year; they must read back, or the snapshot holding them could not.
TEST(UtcInstant, ParseReadsExpandedYearsBack) {
  // max, min and the first second of year 10000 each go through rfc3339_z and back unchanged.
  for (const UtcInstant t : {UtcInstant::max(), UtcInstant::min(), UtcInstant::from_unix(253402300800)}) {
    auto back = UtcInstant::parse_rfc3339(t.rfc3339_z());
    ASSERT_TRUE(back.ok()) << t.rfc3339_z() << ": " << back.error();
    EXPECT_EQ(*back, t);
  }
  // A plus sign with only three digits is refused as bad characters. Years past +262143 are out of
  // range, and so is an offset that moves an in-range time past either end.
  const std::pair<const char*, const char*> bad[] = {
      {"+262144-01-01T00:00:00Z", "input is out of range"},
      {"+123-01-01T00:00:00Z", "input contains invalid characters"},
      {"+1000000000-01-01T00:00:00Z", "input is out of range"},
      // In range as written, but not once the offset is applied.
      {"+262143-12-31T23:59:59-00:01", "input is out of range"},
      {"-262144-01-01T00:00:00+00:01", "input is out of range"},
  };
  for (const auto& [text, msg] : bad) {
    auto r = UtcInstant::parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), msg) << text;
  }
}

}  // namespace
}  // namespace tamzel
