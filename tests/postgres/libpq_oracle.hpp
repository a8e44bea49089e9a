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
// agrees or libpq refuses the text. Agreement: for each password option the
// last value found is the one libpq uses (libpq keeps the last), and libpq
// reads the redacted text exactly as the original except that every password
// option found holds the mask. So every password libpq would use is masked,
// and nothing else changed meaning. (A URL whose password holds its first
// "/" is read differently once masked; only its values are compared.)
std::optional<std::string> redaction_disagreement(const std::string& text);

// `text` with line breaks and tabs made visible, for failure messages.
std::string printable(const std::string& text);

}  // namespace tamzel::postgres
