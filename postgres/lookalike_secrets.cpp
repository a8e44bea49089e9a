#include "postgres/lookalike_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <string>

#include "core/text/percent_encoding.hpp"

namespace tamzel::postgres {

namespace {

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

// Where a key ends on its left: a key=value list separates its pairs with
// blanks, a query with "&", other connection texts with ";" or ",".
bool before_key(char c) { return is_blank(c) || is_one_of(c, "=?&;,/"); }

// What may stand before the key that ends a passphrase: not "=", which
// leaves "a=b" inside a value.
bool before_next_key(char c) { return is_blank(c) || is_one_of(c, "?&;,"); }

struct Key {
  Span written;
  std::size_t equals = 0;
};

// Every key: the word before each "=", blanks between them allowed. Each
// is read back only to the previous "=", so the scan stays linear however
// the text is made.
std::vector<Key> find_keys(std::string_view text) {
  std::vector<Key> keys;
  std::size_t from = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', from)) {
    std::size_t end = eq;
    while (end > from && is_blank(text[end - 1])) --end;
    std::size_t begin = end;
    while (begin > from && !before_key(text[begin - 1])) --begin;
    keys.push_back({{begin, end}, eq});
    from = eq + 1;
  }
  return keys;
}

std::string lower_case_name(std::string_view key) {
  std::string name = text::percent_decode(key).value_or(std::string(key));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// Where an unquoted value that starts at `begin` ends: before the blanks
// and separator that precede the next key naming an option libpq knows,
// else at the text's end, its trailing blanks left out. A passphrase may
// hold words and even "=": only a known option's name surely ends it.
std::size_t passphrase_end(std::string_view text, std::size_t begin, const std::vector<Key>& keys,
                           std::size_t& next) {
  std::size_t end = text.size();
  for (; next < keys.size(); ++next) {
    const Key& k = keys[next];
    if (k.written.begin <= begin || k.written.empty()) continue;
    if (before_next_key(text[k.written.begin - 1]) &&
        is_libpq_keyword(lower_case_name(text.substr(k.written.begin, k.written.end - k.written.begin)))) {
      end = k.written.begin - 1;
      break;
    }
  }
  while (end > begin && before_next_key(text[end - 1])) --end;
  return end;
}

}  // namespace

std::optional<Span> user_information_password(std::string_view text) {
  const std::size_t at = text.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t scheme = text.find("://");
  const std::size_t start = scheme < at ? scheme + 3 : 0;
  const std::size_t colon = text.find(':', start);
  if (colon >= at || colon + 1 == at) return std::nullopt;
  // A user name in brackets is an IPv6 address, whose ":" it is. (A user
  // name may hold anything else: a role named "user/admin" is read by libpq
  // as a host and a path, but its writer meant what follows ":" as the
  // password.)
  if (text.substr(start, colon - start).find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return Span{colon + 1, at};
}

bool looks_like_password_key(std::string_view key) {
  const std::string name = lower_case_name(key);
  if (is_password_option(name)) return true;
  if (is_libpq_keyword(name)) return false;
  return name.find("pas") != std::string::npos || name.find("pw") != std::string::npos;
}

std::vector<Span> find_lookalike_secrets(std::string_view text) {
  // Most values hold neither: they are read at no cost.
  if (text.find_first_of("@=") == std::string_view::npos) return {};
  std::vector<Span> found;
  if (std::optional<Span> password = user_information_password(text)) found.push_back(*password);

  const std::vector<Key> keys = find_keys(text);
  const std::size_t n = text.size();
  std::size_t next = 0;
  std::size_t taken = 0;  // values never overlap: a key inside one is part of it
  for (const Key& key : keys) {
    if (key.written.begin < taken || key.written.empty()) continue;
    if (!looks_like_password_key(text.substr(key.written.begin, key.written.end - key.written.begin))) continue;
    std::size_t p = key.equals + 1;
    while (p < n && is_blank(text[p])) ++p;
    Span value{p, p};
    if (p < n && (text[p] == '\'' || text[p] == '"')) {
      const char quote = text[p++];
      value.begin = p;
      while (p < n && text[p] != quote) p += text[p] == '\\' ? 2 : 1;
      value.end = std::min(p, n);
      taken = std::min(p + 1, n);
      // What follows the closing quote up to the next key may still be the
      // password, a quote being one of its characters.
      const std::size_t after = passphrase_end(text, taken, keys, next);
      if (after > taken) value.end = taken = after;
    } else {
      value.end = passphrase_end(text, p, keys, next);
      taken = value.end;
    }
    if (!value.empty()) found.push_back(value);
  }

  std::sort(found.begin(), found.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::vector<Span> joined;
  for (const Span s : found) {
    if (!joined.empty() && s.begin <= joined.back().end) {
      joined.back().end = std::max(joined.back().end, s.end);
    } else {
      joined.push_back(s);
    }
  }
  return joined;
}

}  // namespace tamzel::postgres
