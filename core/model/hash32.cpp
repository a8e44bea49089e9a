#include "core/model/hash32.hpp"

#include "core/text/debug_quote.hpp"

namespace tamzel {

namespace {
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<Hash32, std::string> Hash32::from_hex(std::string_view text) {
  if (text.size() != 64) {
    return Err("expected 64 hex characters, got " + std::to_string(text.size()));
  }
  Bytes32 out{};
  for (std::size_t i = 0; i < 32; ++i) {
    int digits[2];
    for (int k = 0; k < 2; ++k) {
      const auto c = static_cast<unsigned char>(text[2 * i + static_cast<std::size_t>(k)]);
      digits[k] = hex_value(c);
      // A byte outside the 22 hex characters is shown as the character with
      // that code (so the lead byte of a UTF-8 sequence, not the sequence).
      if (digits[k] < 0) return Err("invalid hex character: " + text::debug_quote_char(c));
    }
    out[i] = static_cast<std::uint8_t>(digits[0] * 16 + digits[1]);
  }
  return Hash32(out);
}

std::string Hash32::to_hex() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    out[2 * i] = kHex[bytes_[i] >> 4];
    out[2 * i + 1] = kHex[bytes_[i] & 0xf];
  }
  return out;
}

}  // namespace tamzel
