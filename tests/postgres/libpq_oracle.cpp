#include "tests/postgres/libpq_oracle.hpp"

#include <libpq-fe.h>

#include <memory>
#include <string_view>
#include <vector>

#include "core/text/utf8.hpp"
#include "postgres/url_redaction.hpp"

namespace tamzel::postgres {

namespace {

struct Parsed {
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> options{nullptr, PQconninfoFree};
  std::string error;
};

Parsed parse(const std::string& text) {
  char* error = nullptr;
  Parsed out;
  out.options.reset(PQconninfoParse(text.c_str(), &error));
  if (error != nullptr) {
    out.error = error;
    PQfreemem(error);
  }
  return out;
}

}  // namespace

std::optional<LibpqOptions> libpq_reading(const std::string& text) {
  const Parsed parsed = parse(text);
  if (!parsed.options) return std::nullopt;
  LibpqOptions out;
  for (const PQconninfoOption* o = parsed.options.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) out.emplace(o->keyword, o->val);
  }
  return out;
}

std::string libpq_refusal(const std::string& text) { return parse(text).error; }

std::string printable(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

bool is_password_option_name(const std::string& key) { return key == "password" || key == "sslpassword"; }

// Whether `value` reads as `shown`, each mask in it standing for any text.
bool matches_with_masks(std::string_view shown, std::string_view value) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t mask = shown.find(kRedactedPassword, at);
    parts.push_back(shown.substr(at, mask == std::string_view::npos ? mask : mask - at));
    if (mask == std::string_view::npos) break;
    at = mask + kRedactedPassword.size();
  }
  if (parts.size() == 1) return shown == value;
  if (!value.starts_with(parts.front())) return false;
  std::size_t at = parts.front().size();
  for (std::size_t i = 1; i + 1 < parts.size(); ++i) {
    const std::size_t found = value.find(parts[i], at);
    if (found == std::string_view::npos) return false;
    at = found + parts[i].size();
  }
  return value.size() >= at + parts.back().size() && value.ends_with(parts.back());
}

// Whether masks can change how the text divides into options: in a URL, a
// stretch masked from the first ":" to the last "@" may swallow what libpq
// read as a host, a port or a database name.
bool masks_keep_the_division(const std::string& text) {
  std::size_t prefix = 0;
  for (const char* scheme : {"postgresql://", "postgres://"}) {
    if (text.starts_with(scheme)) prefix = std::string_view(scheme).size();
  }
  if (prefix == 0) return true;
  const std::size_t at = text.find('@', prefix);
  if (at == std::string::npos) return true;
  return text.find('@', at + 1) == std::string::npos && text.find('/', prefix) > at;
}

}  // namespace

std::optional<std::string> redaction_disagreement(const std::string& text) {
  const RedactedUrl redacted(text);
  const std::string shown = "[" + printable(text) + "] shown as [" + printable(redacted.shown()) + "]";
  const std::optional<LibpqOptions> original = libpq_reading(text);
  const bool unreadable = text.find('\0') != std::string::npos || !text::is_valid_utf8(text);
  if (!original || unreadable) {
    if (!redacted.refusal()) return "a text libpq cannot be given or refuses is not refused: " + shown;
    if (redacted.shown() != "(not shown: " + *redacted.refusal() + ")") return "a refused text is shown: " + shown;
    return std::nullopt;
  }
  if (redacted.refusal()) return "a text libpq reads is refused (" + *redacted.refusal() + "): " + shown;

  for (const auto& [key, value] : *original) {
    if (!is_password_option_name(key) || value.empty()) continue;
    if (mask_secrets_in(value, redacted.secrets()) != kRedactedPassword) {
      return "messages quoting the " + key + " [" + printable(value) + "] show " +
             printable(mask_secrets_in(value, redacted.secrets())) + ": " + shown;
    }
  }
  // A mask that swallowed separators may leave the shown text unreadable,
  // or some of them to a password option of the shown text.
  const bool kept = masks_keep_the_division(text);
  const std::optional<LibpqOptions> reread = libpq_reading(redacted.shown());
  if (!reread) return kept ? std::optional("libpq refuses the shown text: " + shown) : std::nullopt;
  for (const auto& [key, value] : *reread) {
    if (!is_password_option_name(key)) continue;
    if (kept ? value != kRedactedPassword : value.find(kRedactedPassword) == std::string::npos) {
      return "the shown text has the " + key + " [" + printable(value) + "]: " + shown;
    }
  }
  if (!kept) return std::nullopt;
  std::string diff;
  for (const auto& [key, value] : *original) {
    if (is_password_option_name(key)) {
      if (!reread->contains(key)) diff += " " + key + " (gone)";
      continue;
    }
    const auto got = reread->find(key);
    if (got == reread->end() || !matches_with_masks(got->second, value)) diff += " " + key;
  }
  for (const auto& [key, value] : *reread) {
    if (!original->contains(key) && !is_password_option_name(key)) diff += " " + key + " (new)";
  }
  if (!diff.empty()) return "the shown text changes what libpq reads for" + diff + ": " + shown;
  return std::nullopt;
}

}  // namespace tamzel::postgres
