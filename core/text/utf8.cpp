#include "core/text/utf8.hpp"

namespace tamzel::text {

std::optional<Utf8Error> utf8_error(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
      width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      width = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      width = 4;
    } else {
      // A continuation byte, a lead that could only start an overlong form
      // (C0, C1) or one beyond U+10FFFF (F5..FF).
      return Utf8Error{i, 1};
    }
    // The second byte carries the limits that rule out overlong forms,
    // surrogates and code points above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
    if (i + 1 >= n) return Utf8Error{i, std::nullopt};
    if (p[i + 1] < low || p[i + 1] > high) return Utf8Error{i, 1};
    for (std::size_t k = 2; k < width; ++k) {
      if (i + k >= n) return Utf8Error{i, std::nullopt};
      if ((p[i + k] & 0xC0) != 0x80) return Utf8Error{i, k};
    }
    i += width;
  }
  return std::nullopt;
}

}  // namespace tamzel::text
