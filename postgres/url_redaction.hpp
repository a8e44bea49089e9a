#pragma once
// Connection texts and libpq's messages about them go into log output and
// exception texts, where a password must never appear.
#include <span>
#include <string>
#include <string_view>

namespace tamzel::postgres {

// The text that stands where a password was.
inline constexpr std::string_view kRedactedPassword = "********";

// `url` (a postgres:// or postgresql:// URL, or a keyword/value connection
// text) with every password value that libpq would read from it replaced by
// kRedactedPassword, whatever its quoting or encoding; in a text libpq
// refuses, whatever looks like a password too (see find_secret_fields).
// Everything else is left as written. Each value is masked once, where the
// text holds it: the result is never longer than the text plus one mask per
// value.
std::string redact_connection_url(std::string_view url);

// `text` with every occurrence of a password that `url` carries, as written
// there or as libpq reads it, replaced by kRedactedPassword: libpq quotes
// the whole URL, or the piece it could not read, in its messages about a URL
// it refuses.
std::string redact_passwords_in(std::string_view text, std::string_view url);

// `text` with every occurrence of any of `secrets` (empty ones hide nothing)
// replaced by kRedactedPassword, overlapping occurrences under one mask.
// One pass over `text` as given for all secrets together, in time linear in
// the text and the secrets: a mask is never searched again, so the result is at most eight times as long as `text`.
// A short secret also hides text that merely equals it, which garbles the
// message but never lets the secret through.
std::string mask_secrets_in(std::string_view text, std::span<const std::string> secrets);

}  // namespace tamzel::postgres
