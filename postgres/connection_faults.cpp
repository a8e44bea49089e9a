/*
 * Turns a refused connection text into a reason that never echoes its bytes. unreadable_bytes
 * screens for a NUL and for invalid UTF-8. describe_refusal picks a scheme diagnosis, URL wording
 * or keyword wording from the fault the connection-text reader found. Each message is built only
 * from the fault's kind, its byte offset, a fixed list of scheme names and option names libpq
 * knows that overlap no secret-looking span.
 */
#include "postgres/connection_faults.hpp"

#include <cctype>

#include "core/text/utf8.hpp"
#include "postgres/lookalike_secrets.hpp"

namespace tamzel::postgres {

namespace {

// Schemes a connection text is often written with, in lower case: a text
// that starts with one of them is said to, since the name is ours to print.
constexpr std::string_view kKnownSchemes[] = {
    "postgresql", "postgres", "postgresql+psycopg", "postgresql+psycopg2", "postgresql+asyncpg",
    "postgresql+pg8000", "jdbc", "mysql", "mariadb", "sqlite", "mongodb", "redis", "http", "https"};

constexpr std::string_view kOnlyUrls = " (libpq reads only postgresql:// and postgres:// URLs)";

std::string at_offset(std::size_t at) { return "at byte offset " + std::to_string(at); }

std::size_t first_non_blank(std::string_view text) {
  std::size_t b = 0;
  while (b < text.size() && is_blank(text[b])) ++b;
  return b;
}

// What is wrong when `text` starts like a URL libpq does not read: blanks
// before postgresql://, a scheme in capitals, mistyped or of another
// program. None when it does not start like a URL at all.
std::optional<std::string> scheme_trouble(std::string_view text) {
  const std::size_t b = first_non_blank(text);
  if (b > 0 && url_prefix_length(text.substr(b)) > 0) {
    return std::string("the connection URL has blanks before its postgresql:// or postgres:// (libpq reads a URL "
                       "only from the text's first byte)");
  }
  std::size_t i = b;
  // A scheme must start with a letter, so empty or all-blank text, or text that starts with a
  // digit or symbol, is no scheme attempt.
  if (i == text.size() || std::isalpha(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
  std::string lower;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (std::isalnum(c) == 0 && c != '+' && c != '.' && c != '-') break;
    lower.push_back(static_cast<char>(std::tolower(c)));
  }
  const std::string_view rest = text.substr(i);
  const bool slashes = rest.starts_with("://");
  // Only a word followed by ':', '//' or '://' counts as a scheme. "host=x" stops at '=' and is
  // left to the keyword wording.
  if (!slashes && !rest.starts_with(":") && !rest.starts_with("//")) return std::nullopt;
  if (lower == "postgresql" || lower == "postgres") {
    if (slashes) return "the connection URL's scheme must be written in lower case, as " + lower + "://";
    return "the connection URL's scheme " + lower + " must be followed by \"://\"";
  }
  for (std::string_view known : kKnownSchemes) {
    if (lower == known) {
      return "the connection URL's scheme is " + lower + ", not postgresql or postgres" + std::string(kOnlyUrls);
    }
  }
  if (slashes) return "the connection URL's scheme is not postgresql or postgres" + std::string(kOnlyUrls);
  return std::nullopt;  // user:password@host, say: no scheme
}

constexpr std::string_view kAsKeywords = "the connection URL, read as keyword=value text, ";

// The name of the option a fault concerns, after `lead`, when libpq knows
// it and it stands where it cannot be a piece of something secret (a
// password's value runs up to the next known option's name); else nothing.
std::string option_name(std::string_view text, const Fault& fault, std::string_view lead = "") {
  // Names libpq does not know give nothing, so no piece of the input is ever printed.
  if (!fault.keyword) return "";
  for (const Span s : find_lookalike_secrets(text)) {
    // Spans overlap when each begins before the other ends. Any overlap with a secret-looking span
    // suppresses the name.
    if (s.begin < fault.key.end && fault.key.begin < s.end) return "";
  }
  return std::string(lead) + *fault.keyword + " ";
}

std::string lower_case_hint(const Fault& fault) {
  return fault.known_in_lower_case ? " (option names are written in lower case)" : "";
}

std::string keyword_fault(std::string_view text, const Fault& fault) {
  switch (fault.kind) {
    case FaultKind::MissingEquals:
      // A missing '=' on the very first word means the text is not keyword text at all:
      // "localhost" faults at offset 0.
      if (fault.at == first_non_blank(text)) {
        return "the connection URL is neither a postgresql:// or postgres:// URL nor keyword=value text: the word " +
               at_offset(fault.at) + " has no \"=\" after it";
      }
      return std::string(kAsKeywords) + "has a word with no \"=\" after it " + at_offset(fault.at) +
             " (a value holding blanks is written in single quotes: key='a b')";
    case FaultKind::UnterminatedQuote:
      return std::string(kAsKeywords) + "has a quoted value " + option_name(text, fault, "of ") +
             "that is never closed: its quote is " + at_offset(fault.at);
    case FaultKind::UnknownKeyword:
      // An empty key means '=' came first, as in "a=1 =2", whose second key starts and ends at the
      // '='.
      if (fault.key.empty()) {
        return std::string(kAsKeywords) + "has an \"=\" with no option name before it " + at_offset(fault.at);
      }
      return std::string(kAsKeywords) + "names an option libpq does not know " + at_offset(fault.at) +
             lower_case_hint(fault);
    // URL-only fault kinds give empty words here, and describe_refusal then falls back to its
    // generic sentence.
    default:
      return {};
  }
}

std::string url_fault(std::string_view text, const Fault& fault) {
  const std::string at = at_offset(fault.at);
  switch (fault.kind) {
    case FaultKind::UnclosedBracket:
      return "the connection URL has an IPv6 address in brackets that is never closed: its \"[\" is " + at;
    case FaultKind::EmptyBracket:
      return "the connection URL has an empty IPv6 address \"[]\" " + at;
    case FaultKind::AfterBracket:
      return "the connection URL has an unexpected character " + at +
             " (after an IPv6 address in brackets comes \":\", \"/\", \"?\", \",\" or the end)";
    case FaultKind::BadPercent:
      return "the connection URL has an invalid percent-encoding " + at +
             " (\"%\" takes two hexadecimal digits; \"%\" itself is written %25)";
    case FaultKind::PercentNul:
      return "the connection URL has a percent-encoded NUL (%00) " + at;
    case FaultKind::ParameterMissingEquals:
      return "the connection URL has a query parameter with no \"=\" " + at;
    case FaultKind::ParameterExtraEquals:
      // The name appears only when option_name allows it; otherwise the offset follows "parameter
      // " directly.
      return "the connection URL's query parameter " + option_name(text, fault) + at +
             " holds a second \"=\" (in a value it is written %3D)";
    case FaultKind::UnknownParameter:
      return "the connection URL has a query parameter libpq does not know " + at + lower_case_hint(fault);
    default:
      return {};
  }
}

}  // namespace

std::optional<std::string> unreadable_bytes(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return "the connection URL contains a NUL character";
  const std::optional<text::Utf8Error> error = text::utf8_error(text);
  if (!error) return std::nullopt;
  const std::size_t at = error->valid_up_to;
  // Python hands a lone surrogate over as the three bytes UTF-8 would give
  // it, which UTF-8 forbids.
  const bool surrogate = at + 1 < text.size() && static_cast<unsigned char>(text[at]) == 0xED &&
                         static_cast<unsigned char>(text[at + 1]) >= 0xA0;
  if (surrogate) return "the connection URL is not valid UTF-8: it holds a lone surrogate " + at_offset(at);
  if (!error->error_len) return "the connection URL is not valid UTF-8: it ends inside a character " + at_offset(at);
  return "the connection URL is not valid UTF-8: no character starts " + at_offset(at);
}

std::string describe_refusal(std::string_view text, const std::optional<Fault>& fault) {
  const bool url = url_prefix_length(text) > 0;
  // The scheme check runs only on non-URL text, and only when there is no fault or the fault sits
  // at the first non-blank byte, where a mistyped scheme would make keyword reading fail. A fault
  // further in means the start was read as keywords.
  if (!url && (!fault || fault->at == first_non_blank(text))) {
    if (std::optional<std::string> scheme = scheme_trouble(text)) return *scheme;
  }
  std::string words;
  // URL text gets URL wording and keyword text keyword wording. A fault kind with no wording on
  // that side leaves words empty.
  if (fault) words = url ? url_fault(text, *fault) : keyword_fault(text, *fault);
  return words.empty() ? "libpq cannot read the connection URL" : words;
}

}  // namespace tamzel::postgres
