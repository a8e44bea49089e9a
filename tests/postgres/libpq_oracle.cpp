#include "tests/postgres/libpq_oracle.hpp"

#include <libpq-fe.h>

#include <memory>
#include <vector>

#include "postgres/connection_text.hpp"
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

std::optional<std::string> redaction_disagreement(const std::string& text) {
  const std::optional<LibpqOptions> original = libpq_reading(text);
  if (!original) return std::nullopt;  // refused: libpq uses no password from it
  const std::string redacted = redact_connection_url(text);
  const std::string shown = "[" + printable(text) + "] redacted as [" + printable(redacted) + "]";
  // libpq reads up to the first NUL; passwords after it are masked but
  // never used.
  std::vector<SecretField> fields = find_secret_fields(text);
  std::erase_if(fields, [&](const SecretField& f) { return f.end > text.find('\0'); });
  // libpq looks for a URL's user information up to the first "@" before any
  // "/": where the first "/" stood in a password, the redacted URL has its
  // user information end at a later "@", and is read differently. Only the
  // values are compared then.
  const bool url = text.starts_with("postgresql://") || text.starts_with("postgres://");
  bool reread_differently = false;
  for (const SecretField& f : fields) {
    if (!url) break;
    reread_differently = reread_differently || text.substr(f.begin, f.end - f.begin).find('/') != std::string::npos;
  }
  const std::optional<LibpqOptions> reread = libpq_reading(redacted);
  if (!reread && !reread_differently) return "libpq refuses the redaction: " + shown;

  LibpqOptions expected = *original;
  for (const std::string option : {"password", "sslpassword"}) {
    const SecretField* last = nullptr;
    for (const SecretField& f : fields) {
      if (f.option == option) last = &f;
    }
    if (last == nullptr) {
      if (original->contains(option)) return "libpq reads a " + option + " that is not masked: " + shown;
      continue;
    }
    // libpq does not store an empty password of the user information.
    const auto used = original->find(option);
    const std::string libpq_value = used == original->end() ? "" : used->second;
    if (last->value.value_or("<unreadable>") != libpq_value) {
      return option + " read as [" + printable(last->value.value_or("<unreadable>")) + "], libpq reads [" +
             printable(libpq_value) + "]: " + shown;
    }
    expected[option] = std::string(kRedactedPassword);
  }
  if (!reread_differently && *reread != expected) {
    std::string diff;
    for (const auto& [key, value] : expected) {
      const auto got = reread->find(key);
      if (got == reread->end() || got->second != value) diff += " " + key;
    }
    for (const auto& [key, value] : *reread) {
      if (!expected.contains(key)) diff += " " + key;
    }
    return "the redaction changes what libpq reads for" + diff + ": " + shown;
  }
  return std::nullopt;
}

}  // namespace tamzel::postgres
