/*
 * Percent-decodes a piece into a new string, copying plain bytes as they are and turning each %
 * with two hex digits into one byte through hex_digit.
 */
#include "core/text/percent_encoding.hpp"

namespace tamzel::text {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (std::size_t i = 0; i < piece.size(); ++i) {
    if (piece[i] != '%') {
      out.push_back(piece[i]);
      continue;
    }
    // A % with fewer than two bytes after it, as in "ab%4", fails the whole decode.
    if (piece.size() - i < 3) return std::nullopt;
    const int high = hex_digit(piece[i + 1]);
    const int low = hex_digit(piece[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

}  // namespace tamzel::text
