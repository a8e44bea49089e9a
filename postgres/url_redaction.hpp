#pragma once
// Connection URLs go into log output, where a password must never appear.
#include <string>
#include <string_view>

namespace tamzel::postgres {

// The text that stands where a password was.
inline constexpr std::string_view kRedactedPassword = "********";

// `url` with every password it carries replaced by kRedactedPassword: the
// password of the user information in a postgres:// or postgresql:// URL,
// a `password` query parameter, and a `password` keyword of a key=value
// connection string (quoted or not). Everything else is left as written.
std::string redact_connection_url(std::string_view url);

// `text` with every password that `url` carries replaced by
// kRedactedPassword wherever it appears as written in the URL: libpq echoes
// the whole URL, or the piece it could not read, in some of its messages
// about a URL it cannot parse.
std::string redact_passwords_in(std::string_view text, std::string_view url);

}  // namespace tamzel::postgres
