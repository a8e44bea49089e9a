/*
 * Encodes bytes as unpadded standard base64 and decodes it strictly: a 256-entry reverse table
 * maps each character to its six-bit value, or to a marker for characters outside the alphabet,
 * and decoding reports the first fault with its offset.
 */
#include "postgres/wakeup/base64.hpp"

#include <array>
#include <cstdint>
#include <string>

#include "core/text/debug_quote.hpp"

namespace tamzel::postgres::wakeup {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

// Every byte starts invalid and each of the 64 alphabet characters then gets its index, so "=" and
// every non-ASCII byte stay invalid.
constexpr std::array<std::uint8_t, 256> make_values() {
  std::array<std::uint8_t, 256> values{};
  for (auto& v : values) v = kInvalid;
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) values[static_cast<unsigned char>(kAlphabet[i])] = i;
  return values;
}
constexpr std::array<std::uint8_t, 256> kValues = make_values();

// A symbol as a fault message names it: quoted when it is ASCII, else the
// byte (a payload is UTF-8 text, so one symbol may be several bytes).
std::string symbol_text(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte < 0x80) return text::debug_quote_char(byte);
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("byte 0x") + kHex[byte >> 4] + kHex[byte & 15];
}

}  // namespace

std::string base64_encode_unpadded(std::string_view bytes) {
  std::string out;
  // Four symbols per three bytes, rounded up: 5 bytes reserve (20 + 2) / 3 = 7, the exact unpadded
  // length (4 + 3).
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8) |
                            std::uint32_t{static_cast<unsigned char>(bytes[i + 2])};
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // A tail of one byte gives two symbols (8 bits in 12) and two bytes give three (16 bits in 18);
  // the unused low bits are zero.
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{static_cast<unsigned char>(bytes[i])} << 16) |
                            (std::uint32_t{static_cast<unsigned char>(bytes[i + 1])} << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

Result<std::string, std::string> base64_decode_unpadded(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::uint8_t v = kValues[static_cast<unsigned char>(text[i])];
    if (v == kInvalid) {
      return Err("invalid symbol " + symbol_text(text[i]) + " at offset " + std::to_string(i));
    }
    // Each symbol adds six bits; once eight are pending, the top eight go out as a byte and fewer
    // than eight stay. Older bits shift out of the unsigned accumulator or are masked off by 0xFF.
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone final symbol carries six bits, too few for a byte; this runs after the loop, so an
  // invalid symbol is reported first.
  if (text.size() % 4 == 1) {
    return Err("invalid length: a final group of one symbol at offset " + std::to_string(text.size() - 1));
  }
  // The bits left over after the last whole byte must be zero: otherwise two
  // different texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    return Err("invalid last symbol " + symbol_text(text.back()) + " at offset " + std::to_string(text.size() - 1));
  }
  return out;
}

}  // namespace tamzel::postgres::wakeup
