#pragma once
// Settings that tests give through the environment (limits made small, saves
// slowed, pauses shortened): a whole positive number in decimal digits, or
// none when the variable is unset, empty or anything else, so the caller
// keeps what it does without one.
#include <cstdlib>
#include <optional>

namespace tamzel {

inline std::optional<unsigned long long> positive_test_setting(const char* variable) {
  const char* text = std::getenv(variable);
  if (text == nullptr || *text == '\0') return std::nullopt;
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (*end != '\0' || value == 0) return std::nullopt;
  return value;
}

}  // namespace tamzel
