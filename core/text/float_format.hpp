#pragma once
// The one shortest-round-trip float formatter. Every float that ends up in a
// hash, a JSON text or a message goes through here: the shortest digits that
// read back as the same value (f32 values as f32, never widened first), then
// laid out in one of the forms the stored texts fix.
#include <string>

namespace tamzel::text {

// Shortest decimal digits of a finite value: value = 0.<digits> * 10^(exponent+1),
// i.e. `exponent` is the decimal exponent of the first significant digit.
struct ShortestDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros; "0" for zero
  int exponent = 0;
};
ShortestDigits shortest_digits(float v);
ShortestDigits shortest_digits(double v);

// Plain notation, never an exponent, no ".0" for whole values: 2 -> "2",
// 0.1f -> "0.1", 1e-7f -> "0.0000001", 123456789.0f -> "123456790".
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_plain(float v);
std::string format_plain(double v);

// Plain notation with at least one fraction digit while the exponent lies in
// [min_plain_exp, max_plain_exp]; otherwise "d.ddde+X" / "de-X" (sign always
// written when `exp_sign` is true, else only "-"). Zero is "0.0".
// Callers handle non-finite values themselves.
std::string format_with_fraction(const ShortestDigits& d, int min_plain_exp, int max_plain_exp,
                                 bool exp_plus_sign);

// The f32 number form of stored snapshots: plain for exponents -6..12, else
// "1e+13" / "1.5e-7"; non-finite values become "null".
std::string format_json_f32(float v);

}  // namespace tamzel::text
