/*
 * Implements Duration arithmetic and text: exact conversion from a double by reading its IEEE-754
 * bits, add and subtract that clamp at max() and at zero, a doubling back-off built on
 * saturating_add, short decimal text in a chosen unit, and a decimal printer for 128-bit values.
 */
#include "core/time/duration.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace tamzel {

std::optional<Duration> Duration::from_secs_f64(double secs) {
  if (!std::isfinite(secs) || secs < 0.0) return std::nullopt;  // -0.0 < 0.0 is false: accepted
  if (secs >= 18446744073709551616.0) return std::nullopt;       // 2^64
  // The bits give an 11-bit biased exponent and a 52-bit fraction; with the hidden bit set, the
  // value is exactly mant * 2^(biased-1075).
  const auto bits = std::bit_cast<std::uint64_t>(secs);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) {
    if (mant == 0) return Duration{};
    // Subnormals are below 2^-1022: far below half a nanosecond.
    return Duration{};
  }
  mant |= std::uint64_t{1} << 52;
  const int exp = biased - 1075;  // value = mant * 2^exp
  if (exp >= 0) return Duration{mant << exp, 0};  // < 2^64 by the range check
  const int shift = -exp;
  // At a shift of 64 or more the whole part is zero and every mantissa bit is fraction; shifting a
  // 64-bit value by 64 is not defined, hence the test.
  std::uint64_t whole = shift >= 64 ? 0 : (mant >> shift);
  const std::uint64_t frac = shift >= 64 ? mant : (mant & ((std::uint64_t{1} << shift) - 1));
  // frac / 2^shift seconds, as nanoseconds rounded to nearest, ties to even.
  const u128 scaled = u128(frac) * kNanosPerSec;  // < 2^83
  std::uint64_t nanos;
  if (shift > 84) {
    nanos = 0;  // scaled < 2^83 < half of 2^shift
  } else {
    nanos = static_cast<std::uint64_t>(scaled >> shift);
    const u128 rem = scaled & ((u128(1) << shift) - 1);
    const u128 half = u128(1) << (shift - 1);
    // For 0.5: mant=2^52, shift=53, whole=0 and scaled>>53 = 500000000 with rem 0, so no rounding
    // occurs.
    if (rem > half || (rem == half && (nanos & 1))) ++nanos;
  }
  if (nanos >= kNanosPerSec) {  // only for fractional values, so whole < 2^53
    // For example, a value just below one second can round to 1e9 ns and becomes {1, 0}.
    ++whole;
    nanos -= kNanosPerSec;
  }
  return Duration{whole, static_cast<std::uint32_t>(nanos)};
}

Duration doubling_pause(Duration first, unsigned step, Duration cap) {
  Duration wait = first;
  // Steps 0 and 1 give first; each later step doubles and stops once cap is reached. first=100ms,
  // step=4, cap=1s gives 200, 400, then 800ms.
  for (unsigned i = 1; i < step && wait < cap; ++i) wait = std::min(wait.saturating_add(wait), cap);
  return wait;
}

Duration Duration::saturating_add(Duration other) const {
  std::uint64_t s;
  if (__builtin_add_overflow(secs, other.secs, &s)) return max();
  std::uint32_t n = nanos + other.nanos;
  if (n >= kNanosPerSec) {
    n -= kNanosPerSec;
    // Both nanos are below 1e9, so their sum fits in 32 bits and carries at most one second.
    if (__builtin_add_overflow(s, 1, &s)) return max();
  }
  return {s, n};
}

Duration Duration::saturating_sub(Duration other) const {
  // An equal or larger other returns zero, so the borrow below cannot underflow secs.
  if (*this <= other) return {};
  std::uint64_t s = secs - other.secs;
  std::uint32_t n;
  if (nanos >= other.nanos) {
    n = nanos - other.nanos;
  } else {
    --s;
    n = nanos + kNanosPerSec - other.nanos;
  }
  return {s, n};
}

namespace {
// integer part, then the fraction of `frac` over `frac_scale` without trailing zeros.
std::string decimal_with_unit(std::uint64_t integer, std::uint64_t frac, std::uint64_t frac_scale,
                              const char* unit) {
  std::string out = std::to_string(integer);
  if (frac != 0) {
    out.push_back('.');
    // Digits come from the largest place down and stop once the rest is zero: 500000000 over 1e9
    // gives ".5".
    for (std::uint64_t div = frac_scale / 10; div > 0 && frac != 0; div /= 10) {
      out.push_back(static_cast<char>('0' + frac / div));
      frac %= div;
    }
  }
  out += unit;
  return out;
}
}  // namespace

std::string Duration::debug_text() const {
  if (secs > 0) return decimal_with_unit(secs, nanos, kNanosPerSec, "s");
  if (nanos >= 1'000'000) return decimal_with_unit(nanos / 1'000'000, nanos % 1'000'000, 1'000'000, "ms");
  if (nanos >= 1'000) return decimal_with_unit(nanos / 1'000, nanos % 1'000, 1'000, "\xC2\xB5s");
  return decimal_with_unit(nanos, 0, 1, "ns");
}

std::string u128_to_string(u128 v) {
  // Digits fill the buffer from the back, least significant first; 40 chars exceed the 39 digits
  // of the largest 128-bit value.
  if (v == 0) return "0";
  char buf[40];
  int i = 40;
  while (v > 0) {
    buf[--i] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  }
  return std::string(buf + i, buf + 40);
}

}  // namespace tamzel
