#pragma once
#include <string>
#include <string_view>

namespace tamzel::log::testing {

// The text with every ANSI escape sequence (ESC [ ... final byte) removed.
inline std::string strip_ansi(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      continue;
    }
    out += text[i];
  }
  return out;
}

}  // namespace tamzel::log::testing
