#include "core/text/debug_quote.hpp"

#include <gtest/gtest.h>

namespace tamzel::text {
namespace {

TEST(DebugQuote, EscapesLikeAReprOfAText) {
  const std::pair<std::string, const char*> cases[] = {
      {"fail", "\"fail\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0", 4), "\"nul\\0\""},
      {"\x1b", "\"\\u{1b}\""},
      {"\x7f", "\"\\u{7f}\""},
      {"it's", "\"it's\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero-width space
      {"\xC2\xA0", "\"\\u{a0}\""},         // no-break space
      // Combining marks (first and last of the table, an enclosing mark, one
      // outside Mn and Me) are escaped; their neighbours are not.
      {"e\xCC\x81", "\"e\\u{301}\""},
      {"\xCD\xAF\xCD\xB0", "\"\\u{36f}\xCD\xB0\""},
      {"\xD2\x88", "\"\\u{488}\""},
      {"\xE0\xA6\xBE", "\"\\u{9be}\""},
      {"\xF3\xA0\x87\xAFx", "\"\\u{e01ef}x\""},
      {"", "\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out);
}

}  // namespace
}  // namespace tamzel::text
