#pragma once
// Non-negative span of time held to the nanosecond: {secs, nanos} with
// nanos < 1e9. Float seconds from Python are converted from their exact
// binary value (never via x * 1e9 in floating point).
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace tamzel {

using u128 = unsigned __int128;

struct Duration {
  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  constexpr Duration() = default;
  constexpr Duration(std::uint64_t s, std::uint32_t n) : secs(s + n / kNanosPerSec), nanos(n % kNanosPerSec) {}

  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_nanos(std::uint64_t ns) {
    return {ns / kNanosPerSec, static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  static constexpr Duration max() { return {UINT64_MAX, kNanosPerSec - 1}; }

  // The nearest nanosecond of the exact value, ties to even. None unless the
  // value is finite, >= 0 (-0.0 included) and < 2^64 seconds.
  static std::optional<Duration> from_secs_f64(double secs);

  // Whole milliseconds, fraction dropped; may exceed 64 bits.
  constexpr u128 as_millis() const { return u128(secs) * 1000 + nanos / 1'000'000; }
  constexpr u128 as_nanos() const { return u128(secs) * kNanosPerSec + nanos; }
  // Whole seconds plus nanoseconds / 1e9.
  double as_secs_f64() const { return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9; }
  constexpr bool is_zero() const { return secs == 0 && nanos == 0; }

  Duration saturating_add(Duration other) const;
  // Zero when other is larger.
  Duration saturating_sub(Duration other) const;

  // Short human form: "1.5s", "250ms", "12µs", "0ns".
  std::string debug_text() const;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;
};

// The `step`-th pause (from 1) of a back-off that starts at `first` and
// doubles per step up to `cap`.
Duration doubling_pause(Duration first, unsigned step, Duration cap);

// Decimal text of a 128-bit unsigned value.
std::string u128_to_string(u128 v);

}  // namespace tamzel
