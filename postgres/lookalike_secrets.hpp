#pragma once
// Passwords a connection text seems to carry where libpq reads it neither as
// a postgres URL nor as keyword/value text: a URL of another or a mistyped
// scheme (mysql://, POSTGRES://, postgres:/, postgres//,
// postgresql+driver://), one with no scheme at all (user:password@host/db),
// a JDBC URL with the password among its query parameters. libpq quotes such
// a text in its refusal and the text is shown in log lines, so whatever looks
// like a password is masked there, generously: showing a password is worse
// than hiding a few characters too many.
#include <string_view>
#include <vector>

#include "postgres/connection_text.hpp"

namespace tamzel::postgres {

// What looks like a password in `text`, in text order, never overlapping,
// never empty:
// - the password of a user information: in each run of the text free of
//   blanks and "/", from the first ":" to the last "@" (a password may hold
//   "@" or ":"; the host is what follows the last "@");
// - the value of a "password" or "sslpassword" parameter (in any case,
//   percent-encoded or not) whose key starts the text or follows a blank,
//   "?", "&", ";", "," or "/", with blanks allowed around its "=": up to the
//   next blank or "&" (a backslash keeps the next character in the value),
//   or between quotes.
// A value is its span percent-decoded, none where that fails. Fields that
// overlap are joined into one, whose value is then none.
std::vector<SecretField> find_lookalike_secrets(std::string_view text);

}  // namespace tamzel::postgres
