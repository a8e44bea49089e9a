#include "postgres/connection_text.hpp"

#include <libpq-fe.h>

#include <cctype>
#include <iterator>

#include "core/text/percent_encoding.hpp"
#include "postgres/lookalike_secrets.hpp"

namespace tamzel::postgres {

namespace {

using Fields = std::vector<SecretField>;
// Where the keyword/value reading's keys and password values start and end,
// in text order.
using Cuts = std::vector<std::size_t>;

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// libpq's percent-decoding of a URL piece, which refuses an encoded NUL.
std::optional<std::string> percent_decode(std::string_view piece) {
  std::optional<std::string> out = text::percent_decode(piece);
  if (out && out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

SecretField url_field(std::string option, std::string_view text, std::size_t begin, std::size_t end) {
  return {std::move(option), begin, end, percent_decode(text.substr(begin, end - begin))};
}

// Keyword/value form. A key runs to "=" or a blank; after blanks an "="
// must follow, else libpq refuses the text (the next word is then read as a
// key here). A bare value runs to a blank, a backslash taking the next
// character as it is; a quoted value runs to the closing quote, with the
// same escapes.
void scan_keyword_form(std::string_view text, Fields& out, Cuts& cuts) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_blank(text[i])) {
      ++i;
      continue;
    }
    const std::size_t key_start = i;
    while (i < n && text[i] != '=' && !is_blank(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    cuts.push_back(key_start);
    cuts.push_back(i);
    const bool secret = is_password_option(key);
    while (i < n && is_blank(text[i])) ++i;
    if (i == n || text[i] != '=') continue;
    ++i;
    while (i < n && is_blank(text[i])) ++i;

    // A quoted value's span is what stands between the quotes: the mask
    // then keeps them, and with them the end of the value (a key may follow
    // the closing quote without a blank).
    const bool quoted = i < n && text[i] == '\'';
    if (quoted) ++i;
    const std::size_t value_start = i;
    std::size_t value_end = n;
    std::string value;
    auto take = [&](std::size_t at) {
      if (secret) value.push_back(text[at]);
    };
    if (quoted) {
      while (i < n) {
        if (text[i] == '\\') {
          if (++i < n) take(i++);
          continue;
        }
        if (text[i] == '\'') {
          value_end = i++;
          break;
        }
        take(i++);
      }
    } else {
      while (i < n && !is_blank(text[i])) {
        if (text[i] == '\\') ++i;
        if (i < n) take(i++);
      }
      value_end = i;
    }
    // A quote never closed: libpq refuses the text, and the value runs to
    // its end.
    const bool readable = !quoted || value_end < n;
    if (secret) {
      cuts.push_back(value_start);
      cuts.push_back(value_end);
      out.push_back({std::string(key), value_start, value_end,
                     readable ? std::optional(std::move(value)) : std::nullopt});
    }
  }
}

// Where libpq's reading of the host list (names, or IPv6 addresses in
// brackets, each with an optional port) and the database name ends: just
// past the "?" that starts the query, the text's end when there is no query,
// or none when libpq refuses the host part.
std::optional<std::size_t> query_start(std::string_view text, std::size_t p) {
  const std::size_t n = text.size();
  auto at = [&](std::size_t i) { return i < n ? text[i] : '\0'; };
  char stop = '\0';
  while (true) {
    if (at(p) == '[') {
      const std::size_t host = ++p;
      while (p < n && text[p] != ']') ++p;
      if (p == n || p == host) return std::nullopt;
      ++p;
      if (p < n && !is_one_of(text[p], ":/?,")) return std::nullopt;
    } else {
      while (p < n && !is_one_of(text[p], ":/?,")) ++p;
    }
    stop = at(p);
    if (stop == ':') {
      ++p;
      while (p < n && !is_one_of(text[p], "/?,")) ++p;
      stop = at(p);
    }
    if (stop != ',') break;
    ++p;
  }
  if (stop != '\0' && stop != '?') {
    ++p;
    while (p < n && text[p] != '?') ++p;
    stop = at(p);
  }
  return stop == '\0' ? n : p + 1;
}

// Query parameters: "&"-separated key=value pairs, keys compared after
// percent-decoding. libpq refuses a parameter without "=" or with a second
// one; a password parameter's value is taken up to the next "&" even then,
// since that is the password its writer meant.
void scan_query(std::string_view text, std::size_t p, Fields& out) {
  const std::size_t n = text.size();
  while (p < n) {
    std::size_t end = text.find('&', p);
    if (end == std::string_view::npos) end = n;
    const std::size_t eq = text.substr(p, end - p).find('=');
    if (eq != std::string_view::npos) {
      const std::optional<std::string> key = percent_decode(text.substr(p, eq));
      if (key && is_password_option(*key)) out.push_back(url_field(std::move(*key), text, p + eq + 1, end));
    }
    p = end + 1;
  }
}

// URL form: scheme://[user[:password]@]hosts[/dbname][?query]. The user
// information ends at the first "@" before any "/", and its password runs
// from the first ":" to that "@".
void scan_url(std::string_view text, std::size_t authority, Fields& out) {
  const std::size_t n = text.size();
  std::size_t p = authority;
  while (p < n && text[p] != '@' && text[p] != '/') ++p;
  if (p < n && text[p] == '@') {
    const std::size_t colon = text.substr(authority, p - authority).find(':');
    if (colon != std::string_view::npos) out.push_back(url_field("password", text, authority + colon + 1, p));
    ++p;
  } else {
    p = authority;
  }
  // A host part libpq refuses ends its reading there; the first "?" after
  // the user information is then taken as the query, where a password would
  // most likely stand.
  std::optional<std::size_t> query = query_start(text, p);
  if (!query) {
    const std::size_t mark = text.find('?', p);
    query = mark == std::string_view::npos ? n : mark + 1;
  }
  scan_query(text, *query, out);
}

// Besides its syntax, libpq refuses options it does not know, and which
// ones it knows depends on its version: whether it refuses a text is its to
// say.
bool libpq_refuses(std::string_view text) {
  const std::string copy(text);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(copy.c_str(), &error);
  const bool refused = options == nullptr;
  PQconninfoFree(options);
  PQfreemem(error);
  return refused;
}

// Adds to `fields` (the keyword reading's, in text order) what looks like a
// password in a text libpq refuses. Its refusal quotes a key whole, so a
// lookalike is cut where a key starts or ends, and each piece is masked
// wherever the message shows it. A piece inside a password the reading
// found already is that password's.
void add_lookalikes(std::string_view text, const Cuts& cuts, Fields& fields) {
  Fields merged;
  auto found = fields.begin();
  auto cut = cuts.begin();
  for (SecretField& look : find_lookalike_secrets(text)) {
    for (std::size_t at = look.begin; at < look.end;) {
      while (cut != cuts.end() && *cut <= at) ++cut;
      const std::size_t end = cut != cuts.end() && *cut < look.end ? *cut : look.end;
      while (found != fields.end() && found->end <= at) merged.push_back(std::move(*found++));
      // The found passwords' edges are cuts: a piece lies inside one of them
      // or apart from all.
      if (found == fields.end() || found->begin > at) {
        const bool whole = at == look.begin && end == look.end;
        merged.push_back({look.option, at, end, whole ? look.value : std::nullopt});
      }
      at = end;
    }
  }
  merged.insert(merged.end(), std::make_move_iterator(found), std::make_move_iterator(fields.end()));
  fields = std::move(merged);
}

void scan_connection_text(std::string_view text, std::size_t offset, Fields& out) {
  Fields found;
  bool url = false;
  for (std::string_view scheme : kSchemes) {
    if (text.starts_with(scheme)) {
      scan_url(text, scheme.size(), found);
      url = true;
      break;
    }
  }
  if (!url) {
    Cuts cuts;
    scan_keyword_form(text, found, cuts);
    if (libpq_refuses(text)) add_lookalikes(text, cuts, found);
  }
  for (SecretField& f : found) {
    f.begin += offset;
    f.end += offset;
    out.push_back(std::move(f));
  }
}

}  // namespace

bool is_password_option(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::vector<SecretField> find_secret_fields(std::string_view text) {
  Fields out;
  std::size_t start = 0;
  while (true) {
    const std::size_t nul = text.find('\0', start);
    scan_connection_text(text.substr(start, nul == std::string_view::npos ? nul : nul - start), start, out);
    if (nul == std::string_view::npos) return out;
    start = nul + 1;
  }
}

}  // namespace tamzel::postgres
