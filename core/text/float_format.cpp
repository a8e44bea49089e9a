/*
 * Converts floats and doubles to text through one intermediate form. shortest_impl renders the
 * magnitude with std::to_chars in scientific form, which with no precision yields the shortest
 * digits that read back as the same value of that type, and splits it into sign, significant
 * digits and the decimal exponent of the first digit. plain_layout places those digits around a
 * decimal point with padding zeros. format_with_fraction chooses between that plain layout and a
 * d.ddde±X layout by exponent range, and format_plain and format_json_f32 handle non-finite values
 * before using them.
 */
#include "core/text/float_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tamzel::text {

namespace {

template <class F>
ShortestDigits shortest_impl(F v) {
  ShortestDigits out;
  // The sign is taken before the zero test so -0.0 keeps a negative flag and lays out as "-0".
  out.negative = std::signbit(v);
  if (v == 0) {
    out.digits = "0";
    return out;
  }
  char buf[64];
  // Scientific with no precision gives the shortest round-trip digits of the
  // value's own type: "1.2345679e+08".
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto e_pos = s.find('e');
  for (char c : s.substr(0, e_pos)) {
    if (c != '.') out.digits.push_back(c);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  // from_chars accepts no leading '+', so "e+08" is read from past the plus as 8, while "e-05"
  // keeps its minus and reads as -5.
  std::from_chars(s.data() + e_pos + (s[e_pos + 1] == '+' ? 2 : 1), s.data() + s.size(), out.exponent);
  return out;
}

std::string plain_layout(const ShortestDigits& d, bool force_fraction) {
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits == "0") {
    out += force_fraction ? "0.0" : "0";
    return out;
  }
  const int n = static_cast<int>(d.digits.size());
  // Example: digits "123" with exponent -2 give int_len -1, so the result is "0." plus one zero
  // plus the digits: "0.0123".
  const int int_len = d.exponent + 1;  // digits before the point
  if (int_len <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-int_len), '0');
    out += d.digits;
  } else if (int_len >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(int_len - n), '0');
    if (force_fraction) out += ".0";
  } else {
    // Example: digits "125" with exponent 0 split after one digit into "1.25".
    out += d.digits.substr(0, static_cast<std::size_t>(int_len));
    out.push_back('.');
    out += d.digits.substr(static_cast<std::size_t>(int_len));
  }
  return out;
}

template <class F>
std::string format_plain_impl(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return plain_layout(shortest_digits(v), false);
}

}  // namespace

ShortestDigits shortest_digits(float v) { return shortest_impl(v); }
ShortestDigits shortest_digits(double v) { return shortest_impl(v); }

std::string format_plain(float v) { return format_plain_impl(v); }
std::string format_plain(double v) { return format_plain_impl(v); }

std::string format_with_fraction(const ShortestDigits& d, int min_plain_exp, int max_plain_exp,
                                 bool exp_plus_sign) {
  // Zero is laid out plain as "0.0" or "-0.0" whatever the range.
  if (d.digits == "0" || (d.exponent >= min_plain_exp && d.exponent <= max_plain_exp)) {
    return plain_layout(d, true);
  }
  std::string out;
  if (d.negative) out.push_back('-');
  // Example: digits "15" with exponent -7 give "1.5e-7"; a single digit gets no point, as in
  // "1e+13".
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out += d.digits.substr(1);
  }
  out.push_back('e');
  if (d.exponent < 0) {
    out.push_back('-');
  } else if (exp_plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(d.exponent));
  return out;
}

std::string format_json_f32(float v) {
  if (!std::isfinite(v)) return "null";
  // Example: 1e13f has exponent 13, above 12, and becomes "1e+13"; 1e-6f stays plain as
  // "0.000001".
  return format_with_fraction(shortest_digits(v), -6, 12, true);
}

}  // namespace tamzel::text
