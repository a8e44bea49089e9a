#pragma once
// The quoted debug form of a text, as reprs and messages show it: wrapped in
// double quotes; `"` and `\` escaped; \t \r \n \0 short escapes; other
// non-printable characters (controls, format characters, separators other
// than the plain space, private-use and non-characters) and characters that
// extend the grapheme before them (combining marks) as \u{hex}.
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::text {

std::string debug_quote(std::string_view utf8);

// The same form for a single character, in single quotes: 'g', '\n', '\''.
std::string debug_quote_char(char32_t c);

// An optional text in debug form: None, or Some("...") with the text quoted.
std::string debug_optional_text(const std::optional<std::string>& text);

}  // namespace tamzel::text
