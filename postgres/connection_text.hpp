#pragma once
// Where a connection text keeps its passwords, found by reading the text the
// way libpq reads it: a postgres:// or postgresql:// URL (the password of the
// user information, query parameters whose keys and values may be
// percent-encoded), or a keyword/value text (bare values with backslash
// escapes, single-quoted values, blanks around "="). A text libpq reads
// neither way is read besides for what looks like a password (see
// lookalike_secrets.hpp), since libpq quotes it in its refusal. Anything
// else in the text is no secret and stays readable wherever it is shown.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel::postgres {

// The options whose values are secrets: the login password, and the
// passphrase of a client key (libpq accepts it even though we never use TLS).
bool is_password_option(std::string_view keyword);

// Whether libpq takes `c` for a blank between keys and values: it asks
// isspace(), so the same locale decides here.
bool is_blank(char c);

// One value of a password option.
struct SecretField {
  // Which option it sets ("password" or "sslpassword").
  std::string option;
  // Where the value is written in the text, escapes included; a quoted
  // value's span lies inside its quotes.
  std::size_t begin = 0;
  std::size_t end = 0;
  // The value as libpq reads it; none where libpq cannot read it (a bad
  // percent-encoding, a quote left open). What only looks like a password
  // holds its span percent-decoded, and a piece of one holds none.
  std::optional<std::string> value;
};

// Every value of a password option in `text`, in text order, never
// overlapping. Where libpq would refuse the text, the reading goes on past
// the refused piece as libpq's rules allow, so that a password written after
// it is still found: a text that libpq refuses is still shown in messages.
// Where libpq refuses a text that is not a postgres URL, what only looks
// like a password is found too, in pieces where libpq's messages may cut it
// (they quote a key whole, and a key may end or start inside it); pieces of
// one password lie side by side.
// libpq reads a text only up to its first NUL; what follows a NUL is read as
// a text of its own.
std::vector<SecretField> find_secret_fields(std::string_view text);

}  // namespace tamzel::postgres
