#include "core/text/debug_quote.hpp"

#include <cstdint>
#include <cstdio>

#include "core/text/grapheme_extend.hpp"
#include "core/text/utf8.hpp"

namespace tamzel::text {

namespace {

// Decodes one character at s[i]; invalid input yields U+FFFD and consumes one
// byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  char32_t cp = 0;
  const std::size_t len = utf8_sequence_length(s, i, &cp);
  // A zero length marks invalid input. Advancing one byte guarantees progress, so a lone 0xC3 at
  // the end yields one U+FFFD.
  i += len == 0 ? 1 : len;
  return len == 0 ? 0xFFFD : cp;
}

bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0x9F) return false;  // C1 controls
  switch (c) {
    case 0x00A0: case 0x00AD: case 0x061C: case 0x1680: case 0x180E: case 0x202F: case 0x205F:
    case 0x3000: case 0xFEFF:
      return false;
    default: break;
  }
  if (c >= 0x0600 && c <= 0x0605) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;  // spaces and zero-width format characters
  if (c >= 0x2028 && c <= 0x202E) return false;  // line/paragraph separators, bidi controls
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;  // private use
  if (c >= 0xFDD0 && c <= 0xFDEF) return false;  // non-characters
  // Matches any code point whose low 16 bits are FFFE or FFFF, in every plane, e.g. 0x1FFFE and
  // 0x10FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tags
  if (c >= 0xF0000) return false;                  // supplementary private use
  return true;
}

// Appends one character in its debug form; strings escape `"`, characters `'`.
void append_escaped(std::string& out, char32_t c, bool in_string) {
  switch (c) {
    case '\\': out += "\\\\"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    case '\n': out += "\\n"; return;
    case 0: out += "\\0"; return;
    case '"':
      out += in_string ? "\\\"" : "\"";
      return;
    case '\'':
      out += in_string ? "'" : "\\'";
      return;
    default: break;
  }
  if (printable(c) && !is_grapheme_extend(c)) {
    append_utf8(out, c);
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
    out += buf;
  }
}

}  // namespace

std::string debug_quote(std::string_view utf8) {
  std::string out;
  // The reservation is only a lower bound, since escapes make the output longer than the input
  // plus two quotes.
  out.reserve(utf8.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < utf8.size();) append_escaped(out, next_code_point(utf8, i), true);
  out.push_back('"');
  return out;
}

std::string debug_quote_char(char32_t c) {
  std::string out = "'";
  append_escaped(out, c, false);
  out.push_back('\'');
  return out;
}

std::string debug_optional_text(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quote(*text) + ")" : "None";
}

}  // namespace tamzel::text
