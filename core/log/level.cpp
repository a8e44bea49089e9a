/*
 * Maps levels to upper-case names and parses level names, ignoring ASCII case, into thresholds.
 */
#include "core/log/level.hpp"

#include <array>

namespace tamzel::log {

namespace {

// Indexed by the Level enum's numeric value, so the order must match its declaration.
constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};

bool equals_ignoring_ascii_case(std::string_view text, std::string_view upper) {
  if (text.size() != upper.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != upper[i]) return false;
  }
  return true;
}

}  // namespace

std::string_view level_name(Level level) { return kNames[static_cast<std::size_t>(level)]; }

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    // The index i is the Level value, so "debug" yields LevelFilter::at(Level::Debug).
    if (equals_ignoring_ascii_case(text, kNames[i])) return LevelFilter::at(static_cast<Level>(i));
  }
  if (equals_ignoring_ascii_case(text, "OFF")) return LevelFilter::off();
  return std::nullopt;
}

}  // namespace tamzel::log
