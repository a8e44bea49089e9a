#pragma once
// Whether a character extends the grapheme before it (combining marks and
// the like): debug forms show such characters escaped, since on their own
// they would silently merge with the quote or character in front of them.
namespace tamzel::text {

bool is_grapheme_extend(char32_t c);

}  // namespace tamzel::text
