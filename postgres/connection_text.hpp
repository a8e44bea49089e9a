#pragma once
// libpq's reading of a connection text, done again here with the place of
// every piece: a postgres:// or postgresql:// URL (user information, hosts
// with their ports, database name, query parameters, all percent-encoded),
// or keyword/value text (bare values with backslash escapes, single-quoted
// values, blanks around "="). Knowing where each value is written lets a
// text libpq takes be shown with its secrets masked, a piece of a secret be
// found again in whatever option libpq put it, and a text libpq refuses be
// described by what goes wrong where, without quoting any of it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel::postgres {

// A stretch of a text, by byte offsets.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
};

// A value as libpq reads it, and where it is written.
struct ReadValue {
  // Where the value is written (inside its quotes, escapes included).
  Span written;
  // The value after unescaping or percent-decoding.
  std::string text;
  // How the writing encodes it: percent-encoding (a URL's) or backslash
  // escapes (keyword text's).
  bool percent_encoded = false;
};

// Walks the writing of a value and its bytes together, forward only, to
// tell where a stretch of one lies in the other: a byte's writing ends
// where the next one's starts.
class ValueWalk {
 public:
  // `whole` is the text the value was read from.
  ValueWalk(const ReadValue& value, std::string_view whole)
      : value_(value), whole_(whole), written_(value.written.begin) {}

  // Where the writing of the value's byte `index` starts (written.end for
  // the value's size). Calls ask for positions that never go back.
  std::size_t written_at(std::size_t index);
  // The first byte of the value whose writing starts at `offset` or later
  // (the value's size when none does).
  std::size_t index_at(std::size_t offset);

 private:
  void step();

  const ReadValue& value_;
  std::string_view whole_;
  std::size_t written_;
  std::size_t index_ = 0;
};

// One value the text gives libpq. A URL gives its user, password, each host
// and each port apart, then its database name, then its query parameters.
struct ReadOption {
  // The option libpq sets from it ("user", "host", "password", ...).
  std::string keyword;
  // Where its key is written; empty for the parts of a URL before its
  // query, which have none.
  Span key;
  ReadValue value;
};

// What libpq refuses a text for.
enum class FaultKind {
  MissingEquals,           // keyword text: a word with no "=" after it
  UnterminatedQuote,       // keyword text: a quoted value never closed
  UnknownKeyword,          // keyword text: a key libpq does not know
  UnclosedBracket,         // URL: "[" with no "]" after it
  EmptyBracket,            // URL: "[]"
  AfterBracket,            // URL: "]" followed by something else than ":", "/", "?" or ","
  BadPercent,              // URL: "%" not followed by two hexadecimal digits
  PercentNul,              // URL: "%00"
  ParameterMissingEquals,  // URL: a query parameter without "="
  ParameterExtraEquals,    // URL: a query parameter with a second "="
  UnknownParameter,        // URL: a query parameter libpq does not know
};

struct Fault {
  FaultKind kind = FaultKind::MissingEquals;
  // The byte the fault is at: the start of the word, key, quote, bracket,
  // "%" or parameter concerned.
  std::size_t at = 0;
  // Where the key concerned is written, for a fault about a key, its
  // quoted value or a query parameter.
  Span key;
  // The option that key names when libpq knows one by that name.
  std::optional<std::string> keyword;
  // Whether the key, lower-cased, would name an option libpq knows.
  bool known_in_lower_case = false;
};

struct ConnectionReading {
  bool url = false;
  // Every value in text order, up to the fault when there is one.
  std::vector<ReadOption> options;
  // The first thing libpq refuses the text for, found as libpq looks.
  std::optional<Fault> fault;
};

// libpq's reading of `text`, which holds no NUL (libpq would read only up
// to it). In time linear in the text.
ConnectionReading read_connection_text(std::string_view text);

// The length of the postgresql:// or postgres:// that starts `text`, 0 when
// neither does: only these make libpq read a text as a URL.
std::size_t url_prefix_length(std::string_view text);

// The options whose values are secrets: the login password, and the
// passphrase of a client key (libpq accepts it even though we never use TLS).
bool is_password_option(std::string_view keyword);

// Whether libpq knows an option by this name (in its spelling, which is
// lower case).
bool is_libpq_keyword(std::string_view name);

// Whether libpq takes `c` for a blank between keys and values: it asks
// isspace(), so the same locale decides here.
bool is_blank(char c);

}  // namespace tamzel::postgres
