#pragma once
// Severity levels and the thresholds that filters compare them against.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tamzel::log {

// Ordered by severity: a threshold at INFO lets INFO, WARN and ERROR through.
enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// The least severe level a filter lets through, or off (nothing at all).
class LevelFilter {
 public:
  constexpr LevelFilter() = default;  // off
  static constexpr LevelFilter off() { return LevelFilter(); }
  static constexpr LevelFilter at(Level least) { return LevelFilter(static_cast<std::uint8_t>(least)); }
  // Rebuilds a threshold from raw(); the fast path keeps it in an atomic byte.
  static constexpr LevelFilter from_raw(std::uint8_t raw) {
    return LevelFilter(raw > kOffRaw ? kOffRaw : raw);
  }

  constexpr bool allows(Level level) const { return static_cast<std::uint8_t>(level) >= least_; }
  constexpr bool is_off() const { return least_ == kOffRaw; }
  constexpr std::uint8_t raw() const { return least_; }
  // The threshold that lets through everything either of the two lets through.
  static constexpr LevelFilter most_verbose(LevelFilter a, LevelFilter b) {
    return LevelFilter(a.least_ < b.least_ ? a.least_ : b.least_);
  }

  friend constexpr bool operator==(LevelFilter, LevelFilter) = default;

  static constexpr std::uint8_t kOffRaw = 5;

 private:
  constexpr explicit LevelFilter(std::uint8_t least) : least_(least) {}
  std::uint8_t least_ = kOffRaw;
};

// "trace", "debug", "info", "warn", "error" or "off", in any case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace tamzel::log
