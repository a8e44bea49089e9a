#pragma once
// Why a connection text cannot be used, in words of our own. A text libpq
// refuses may be anything a user typed, a password in any place and shape
// included, so what is said about it never quotes any of it: it names what
// is wrong and the byte offset where, and only words that belong to no text
// (a scheme known by name, an option libpq knows), whatever the text holds.
#include <optional>
#include <string>
#include <string_view>

#include "postgres/connection_text.hpp"

namespace tamzel::postgres {

// Why libpq could not be given `text` at all: a NUL (libpq would read only
// up to it) or bytes that are not UTF-8. None when it can be.
std::optional<std::string> unreadable_bytes(std::string_view text);

// Why libpq refuses `text`, which it can be given: `fault` is what the
// reading found, none when it found nothing libpq would refuse (the words
// then say only that libpq cannot read the text).
std::string describe_refusal(std::string_view text, const std::optional<Fault>& fault);

}  // namespace tamzel::postgres
