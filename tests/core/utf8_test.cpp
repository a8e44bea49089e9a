#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tamzel::text {
namespace {

TEST(Utf8, AcceptsWellFormedTextOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},
      {"info,tamzel=debug", true},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true},  // 2-, 3- and 4-byte sequences
      {"\xF4\x8F\xBF\xBF", true},                           // U+10FFFF
      {"\xFF", false},
      {"\x80", false},                   // stray continuation byte
      {"\xC3", false},                   // truncated
      {"\xE2\x82", false},
      {"\xC0\xAF", false},               // overlong "/"
      {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},           // surrogate U+D800
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"ok\xC3(", false},                // continuation byte missing mid-text
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << testing::PrintToString(bytes);
}

}  // namespace
}  // namespace tamzel::text

namespace tamzel::text {
namespace {

// The error position and the length of the invalid sequence follow Unicode's
// maximal subparts: as many bytes as could still begin a valid sequence.
TEST(Utf8, ReportsTheFirstErrorWithItsMaximalSubpart) {
  struct Case {
    std::string_view bytes;
    std::size_t valid_up_to;
    std::optional<std::size_t> error_len;  // none: the text ends inside a sequence
  };
  const Case cases[] = {
      {"\xFF", 0, 1},
      {"ab\x80", 2, 1},
      {"\xC0\xAF", 0, 1},              // C0 never starts a sequence
      {"\xE0\x80\xAF", 0, 1},          // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", 0, 1},          // surrogate: ED needs 80..9F next
      {"\xF4\x90\x80\x80", 0, 1},      // above U+10FFFF
      {"\xE2\x82(", 0, 2},             // two bytes of a valid prefix, then a bad third
      {"\xF0\x9F\x98(", 0, 3},
      {"\"a\xC3", 2, std::nullopt},    // ends after a valid lead
      {"x\xF0\x9F\x98", 1, std::nullopt},
      {"\xC3\xA9\xC3", 2, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto error = utf8_error(c.bytes);
    ASSERT_TRUE(error) << testing::PrintToString(c.bytes);
    EXPECT_EQ(error->valid_up_to, c.valid_up_to) << testing::PrintToString(c.bytes);
    EXPECT_EQ(error->error_len, c.error_len) << testing::PrintToString(c.bytes);
  }
  EXPECT_FALSE(utf8_error("caf\xC3\xA9 \xF0\x9F\x98\x80"));
}

}  // namespace
}  // namespace tamzel::text

namespace tamzel::text {
namespace {

TEST(Utf8, LossyConversionReplacesEachMaximalSubpart) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"\xE2\x82(x", "\xEF\xBF\xBD(x"},                      // one U+FFFD for the two-byte prefix
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // two bytes, two replacements
      {"ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},                  // truncated at the end
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out) << testing::PrintToString(in);
}

}  // namespace
}  // namespace tamzel::text
