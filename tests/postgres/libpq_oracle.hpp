#pragma once
// libpq's own reading of connection texts, as the reference the redaction of
// passwords is held against (by the tests and by the fuzzing harness).
#include <map>
#include <optional>
#include <string>

namespace tamzel::postgres {

using LibpqOptions = std::map<std::string, std::string>;

// What PQconninfoParse reads from `text` (up to its first NUL, as libpq
// does); none when it refuses the text.
std::optional<LibpqOptions> libpq_reading(const std::string& text);

// libpq's message for a text it refuses; empty when it accepts it.
std::string libpq_refusal(const std::string& text);

// Where the redaction of `text` disagrees with libpq, in words; none when it
// agrees. Agreement, for a text libpq refuses: the text is refused and
// shown as nothing but the refusal. For a text it reads: every password
// libpq would use is wholly masked in messages; the shown text, read by
// libpq again, holds the mask for every password option; and, where the
// masks cannot have changed how the text divides into options (a URL whose
// only "@" ends its user information before any "/", or keyword text),
// every other option reads as before, but for masks standing in its value.
std::optional<std::string> redaction_disagreement(const std::string& text);

// `text` with line breaks, tabs and NULs made visible, for failure messages.
std::string printable(const std::string& text);

}  // namespace tamzel::postgres
