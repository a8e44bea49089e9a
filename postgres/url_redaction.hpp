#pragma once
// Connection texts and the messages about connections made from them go
// into log lines, errors and exception texts, where no piece of a password
// may appear, whatever the text holds and however it is malformed. Every
// place that shows a connection text, or passes on a message that may
// quote one, goes through RedactedUrl.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel::postgres {

// The text that stands where a secret was.
inline constexpr std::string_view kRedactedPassword = "********";

// A connection text (a postgres:// or postgresql:// URL, or keyword/value
// text), judged once, in time linear in its length.
//
// What could be a secret is read by the broadest reading, not only by
// libpq's: the value of every password option libpq reads; in a URL, its
// user information from the first ":" to the last "@" (a password may hold
// "/", "?", "@" or blanks, which libpq reads otherwise); and inside every
// other value (a database name libpq would expand into a connection text of
// its own, an application name holding another program's URL), whatever
// looks like a password (see lookalike_secrets.hpp).
class RedactedUrl {
 public:
  explicit RedactedUrl(std::string_view text);

  // Why the text cannot be used, in words that quote none of it (see
  // connection_faults.hpp): a text with a NUL, one that is not UTF-8, one
  // libpq refuses. None when libpq reads it.
  const std::optional<std::string>& refusal() const { return refusal_; }

  // The text as log lines show it. One libpq reads is shown as written,
  // with each stretch that could be secret replaced by kRedactedPassword
  // (stretches side by side under one mask); one it refuses is never
  // shown, not even in part: a note says why instead.
  const std::string& shown() const { return shown_; }

  // `message` (libpq's, the server's or ours, about a connection made from
  // the text) with every piece of a secret masked: the stretches above as
  // written, and the bytes libpq read from them in each option they fell
  // in, so that a password libpq took partly for a host name, a port or a
  // database name is masked where the message quotes that.
  std::string mask(std::string_view message) const;

  // What mask() hides.
  const std::vector<std::string>& secrets() const { return secrets_; }

 private:
  std::optional<std::string> refusal_;
  std::string shown_;
  std::vector<std::string> secrets_;
};

// `text` with every occurrence of any of `secrets` (empty ones hide nothing)
// replaced by kRedactedPassword, overlapping occurrences under one mask.
// One pass over `text` as given for all secrets together, in time linear in
// the text and the secrets: a mask is never searched again, so the result is
// at most eight times as long as `text`. A short secret also hides text that
// merely equals it, which garbles the message but never lets the secret
// through.
std::string mask_secrets_in(std::string_view text, std::span<const std::string> secrets);

}  // namespace tamzel::postgres
