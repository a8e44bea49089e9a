/*
 * Reads environment variables as UTF-8 text, picks the first set variable of a specific and
 * general pair, and parses plain decimal counts for the telemetry settings readers.
 */
#include "runtime/telemetry/env.hpp"

#include <charconv>
#include <cstdlib>

#include "core/text/utf8.hpp"

namespace tamzel::runtime::trace_context {

std::optional<std::string> process_env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (!raw) return std::nullopt;
  std::string value(raw);
  if (!text::is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::string> first_set(const EnvReader& env, const char* specific, const char* general) {
  // A specific variable set to the empty text counts as set and hides the general one.
  if (auto value = env(specific)) return value;
  return env(general);
}

std::optional<std::uint64_t> parse_unsigned(const std::string& text) {
  std::uint64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // The ptr != end test rejects trailing text: "12ms" parses 12 but stops at 'm', so it yields
  // none, while "-1" and overflowing digits fail through ec.
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace tamzel::runtime::trace_context
