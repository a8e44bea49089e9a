#pragma once
// A UTC instant {secs since the Unix epoch, nanos}. Arithmetic saturates at
// the ends of the supported range (years -262144 to 262143) instead of
// wrapping or aborting, so a huge delay yields the latest instant, not a
// time in the past. std::chrono::system_clock nanoseconds end in 2262 and are
// never used for stored instants.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

class UtcInstant {
 public:
  static constexpr std::int64_t kMinSecs = -8334632851200;  // -262144-01-01T00:00:00Z
  static constexpr std::int64_t kMaxSecs = 8210298412799;   // +262143-12-31T23:59:59Z

  constexpr UtcInstant() = default;
  // Clamped into the supported range; nanos >= 1e9 carries into secs.
  static UtcInstant from_unix(std::int64_t secs, std::uint32_t nanos = 0);
  static constexpr UtcInstant min() { return UtcInstant(kMinSecs, 0); }
  static constexpr UtcInstant max() { return UtcInstant(kMaxSecs, Duration::kNanosPerSec - 1); }
  static UtcInstant now();

  constexpr std::int64_t unix_secs() const { return secs_; }
  constexpr std::uint32_t subsec_nanos() const { return nanos_; }

  UtcInstant saturating_add(Duration d) const;
  UtcInstant saturating_sub(Duration d) const;
  // Zero when `earlier` is not earlier.
  Duration duration_since(UtcInstant earlier) const;

  // RFC 3339 with the fraction left out when zero, else 3, 6 or 9 digits;
  // the offset is "Z" (JSON forms) or "+00:00" (flat status form).
  std::string rfc3339_z() const { return rfc3339("Z"); }
  std::string rfc3339_offset() const { return rfc3339("+00:00"); }
  // "2026-12-12 13:44:34.123 UTC": the display form used in messages.
  std::string display() const;

  // Reads RFC 3339 with the usual relaxations: "T", "t" or " " between date
  // and time, any number of fraction digits (beyond 9 ignored), offsets "Z",
  // "z", "UTC" in any case or +HH:MM / -HH:MM. Errors carry the parser's text.
  static Result<UtcInstant, std::string> parse_rfc3339(std::string_view text);

  friend constexpr auto operator<=>(const UtcInstant&, const UtcInstant&) = default;

 private:
  constexpr UtcInstant(std::int64_t s, std::uint32_t n) : secs_(s), nanos_(n) {}
  std::string rfc3339(std::string_view offset) const;
  std::int64_t secs_ = 0;
  std::uint32_t nanos_ = 0;
};

// Proleptic Gregorian calendar helpers shared by the text forms.
struct CivilDateTime {
  std::int64_t year;
  unsigned month, day, hour, minute, second;
};
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d);
CivilDateTime civil_from_unix(std::int64_t secs);

}  // namespace tamzel
