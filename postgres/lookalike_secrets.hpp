#pragma once
// What looks like a secret in a text read by the broadest rule rather than
// libpq's: the user information of a URL, whatever its password holds, and
// the value of any key that looks like a password. libpq passes some values
// on unread (a database name it would expand into a connection text of its
// own, another program's URL given as an application name) and these are
// shown in log lines and quoted in the server's messages, so they are read
// this way too. Generous by design: showing a password is worse than hiding
// a few characters too many.
#include <optional>
#include <string_view>
#include <vector>

#include "postgres/connection_text.hpp"

namespace tamzel::postgres {

// The password of a URL-like text's user information: from the first ":"
// after the scheme's "://" (after the text's start when no "://" comes
// before the last "@") to the last "@" of the text. The password may hold
// any character, "/", "?", "@" and blanks included, so only the last "@"
// surely ends it. None when no ":" comes before that "@", or nothing
// between them, or when what would be the user name holds "[" or "]" (the
// ":" is then an IPv6 address's).
std::optional<Span> user_information_password(std::string_view text);

// Whether a key looks like it names a password, in any case or spelling
// ("password", "PASSWORD", "Pwd", "pasword", "passwd", "sslpassword", percent-
// encoded or not); an option libpq knows that names no secret (passfile)
// does not.
bool looks_like_password_key(std::string_view key);

// What looks like a secret in `text`, in text order, never overlapping,
// never empty: the user information's password as above, and the value of
// each key that looks like a password whose key starts the text or follows
// a blank or one of "=?&;,/", with blanks allowed around its "=". A quoted
// value runs to its closing quote (a backslash keeps the next character in
// it), and on as below when more than blanks follow that quote; any other
// runs up to the next key, as a passphrase of several words
// may: to the blanks or the "&", ";", "," or "?" before a word followed by
// "=" that names an option libpq knows (in any case), else to the text's
// end. In time linear in the text.
std::vector<Span> find_lookalike_secrets(std::string_view text);

}  // namespace tamzel::postgres
