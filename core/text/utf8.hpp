#pragma once
// The one UTF-8 decoder and encoder of the code base.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::text {

// Length of the well-formed sequence starting at s[i] (1 for ASCII), or 0
// when it is malformed, truncated, overlong, a surrogate or beyond U+10FFFF.
// `code_point` receives the decoded character when it is well formed.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i, char32_t* code_point = nullptr);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// Appends the encoding of one character.
void append_utf8(std::string& out, char32_t c);

// Where and how a byte string stops being UTF-8.
struct Utf8Error {
  // Bytes before the offending sequence, all well-formed.
  std::size_t valid_up_to = 0;
  // Length of the invalid sequence: the longest prefix of a valid sequence
  // that starts at `valid_up_to`, at least one byte (Unicode's "maximal
  // subpart"). None when the text ends inside a sequence that was valid so
  // far.
  std::optional<std::size_t> error_len;
};

// The first place where the bytes are not well-formed UTF-8, or none.
std::optional<Utf8Error> utf8_error(std::string_view bytes);

}  // namespace tamzel::text

namespace tamzel::text {

// The text with each maximal invalid subpart replaced by U+FFFD (a truncated
// sequence at the end by one U+FFFD), for sinks that only take UTF-8.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tamzel::text
