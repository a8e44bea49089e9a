/*
 * Splits a comma-separated key=value list into ordered pairs, trimming blanks and percent-decoding
 * values. An entry that cannot be read is skipped without giving up the rest.
 */
#include "runtime/telemetry/key_value_list.hpp"

#include <optional>

#include "core/text/percent_encoding.hpp"
#include "core/text/utf8.hpp"

namespace tamzel::runtime::trace_context {

namespace {

std::string_view trim(std::string_view s) {
  // Only spaces and tabs are trimmed; other whitespace stays part of the key or value.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::optional<std::string> out = text::percent_decode(s);
  if (out && !text::is_valid_utf8(*out)) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view entry = text.substr(0, comma);
    // After the last comma the remainder is empty, so a trailing comma adds no entry, and
    // "a=1,,b=2" just skips the empty middle.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);

    // Only the first "=" splits: "k=a=b" gives key "k" and value "a=b".
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = trim(entry.substr(0, eq));
    if (key.empty()) continue;
    auto value = percent_decode(trim(entry.substr(eq + 1)));
    if (!value) continue;
    out.emplace_back(std::string(key), std::move(*value));
  }
  return out;
}

}  // namespace tamzel::runtime::trace_context
