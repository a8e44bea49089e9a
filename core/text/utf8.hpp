#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace tamzel::text {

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

// The first place where the bytes are not well-formed UTF-8 (stray
// continuation bytes, truncated or overlong sequences, surrogates, anything
// above U+10FFFF), or none.
std::optional<Utf8Error> utf8_error(std::string_view bytes);

inline bool is_valid_utf8(std::string_view bytes) { return !utf8_error(bytes).has_value(); }

}  // namespace tamzel::text
