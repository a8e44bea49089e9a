#include "core/text/utf8.hpp"

#include <gtest/gtest.h>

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
