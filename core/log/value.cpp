/*
 * Renders a field value as console text. A visit over the stored alternative picks the text,
 * debug-form, boolean, float or integer formatting, and appends the result to a caller's string.
 * text() wraps this for a fresh string.
 */
#include "core/log/value.hpp"

#include <charconv>
#include <cmath>

#include "core/text/float_format.hpp"

namespace tamzel::log {

namespace {

template <class Int>
void append_integer(std::string& out, Int v) {
  // 24 characters hold any int64 or uint64 in decimal (at most 20 digits plus a sign), so to_chars
  // never runs out of room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

template <class Float>
void append_float(std::string& out, Float v) {
  // NaN and the infinities are spelt out here and never reach the digit formatter.
  if (std::isnan(v)) {
    out += "NaN";
  } else if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
  } else {
    // Plain notation for everyday magnitudes, exponent form beyond them.
    out += text::format_with_fraction(text::shortest_digits(v), -5, 15, false);
  }
}

}  // namespace

void Value::append_to(std::string& out) const {
  std::visit(
      [&out](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out += v;
        } else if constexpr (std::is_same_v<T, Debug>) {
          out += v.text;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
        } else if constexpr (std::is_floating_point_v<T>) {
          append_float(out, v);
        } else {
          // Only the int64 and uint64 alternatives reach this branch.
          append_integer(out, v);
        }
      },
      v_);
}

std::string Value::text() const {
  std::string out;
  append_to(out);
  return out;
}

}  // namespace tamzel::log
