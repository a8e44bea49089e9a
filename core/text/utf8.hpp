#pragma once
#include <string_view>

namespace tamzel::text {

// True when the bytes are well-formed UTF-8: no stray continuation bytes,
// no truncated or overlong sequences, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

}  // namespace tamzel::text
