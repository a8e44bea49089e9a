#include "postgres/lookalike_secrets.hpp"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "core/text/percent_encoding.hpp"

namespace tamzel::postgres {

namespace {

using Fields = std::vector<SecretField>;

SecretField field(std::string option, std::string_view text, std::size_t begin, std::size_t end) {
  return {std::move(option), begin, end, text::percent_decode(text.substr(begin, end - begin))};
}

// A URL reader takes the user information up to the last "@" of the
// authority, which ends at the first "/". No blank belongs to a URL, so a
// run ends there too, and the run holding "scheme:" before "//" has no "@".
void scan_user_information(std::string_view text, Fields& out) {
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t run = i;
    std::size_t at = std::string_view::npos;
    for (; i < n && text[i] != '/' && !is_blank(text[i]); ++i) {
      if (text[i] == '@') at = i;
    }
    if (at != std::string_view::npos) {
      const std::size_t colon = text.substr(run, at - run).find(':');
      if (colon != std::string_view::npos && run + colon + 1 < at) {
        out.push_back(field("password", text, run + colon + 1, at));
      }
    }
    ++i;
  }
}

// Where a key ends on its left: a key=value list separates its pairs with
// blanks, a query with "&", other connection texts with ";" or ",".
bool before_key(char c) { return is_blank(c) || std::string_view("=?&;,/").find(c) != std::string_view::npos; }

// The option a key names, lower-cased and percent-decoded where it decodes,
// if it is one of the password options.
std::optional<std::string> password_option(std::string_view key) {
  std::string name = text::percent_decode(key).value_or(std::string(key));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!is_password_option(name)) return std::nullopt;
  return name;
}

// Every "=" is looked at once, its key read back to the previous "=", the
// end of the previous password value or a separator, so the scan stays
// linear however the text is made.
void scan_password_parameters(std::string_view text, Fields& out) {
  const std::size_t n = text.size();
  std::size_t from = 0;
  for (std::size_t eq = text.find('='); eq != std::string_view::npos; eq = text.find('=', from)) {
    std::size_t key_end = eq;
    while (key_end > from && is_blank(text[key_end - 1])) --key_end;
    std::size_t key_begin = key_end;
    while (key_begin > from && !before_key(text[key_begin - 1])) --key_begin;
    from = eq + 1;
    std::optional<std::string> option = password_option(text.substr(key_begin, key_end - key_begin));
    if (!option) continue;

    std::size_t p = eq + 1;
    while (p < n && is_blank(text[p])) ++p;
    const char quote = p < n && (text[p] == '\'' || text[p] == '"') ? text[p] : '\0';
    if (quote != '\0') ++p;
    const std::size_t begin = p;
    while (p < n) {
      if (text[p] == '\\') {
        p = std::min(p + 2, n);
        continue;
      }
      if (quote != '\0' ? text[p] == quote : is_blank(text[p]) || text[p] == '&') break;
      ++p;
    }
    if (p > begin) out.push_back(field(std::move(*option), text, begin, p));
    from = quote != '\0' && p < n ? p + 1 : p;
  }
}

}  // namespace

std::vector<SecretField> find_lookalike_secrets(std::string_view text) {
  Fields user_information;
  Fields parameters;
  scan_user_information(text, user_information);
  scan_password_parameters(text, parameters);
  Fields all;
  all.reserve(user_information.size() + parameters.size());
  std::merge(std::make_move_iterator(user_information.begin()), std::make_move_iterator(user_information.end()),
             std::make_move_iterator(parameters.begin()), std::make_move_iterator(parameters.end()),
             std::back_inserter(all), [](const SecretField& a, const SecretField& b) { return a.begin < b.begin; });

  Fields joined;
  for (SecretField& f : all) {
    if (joined.empty() || f.begin >= joined.back().end) {
      joined.push_back(std::move(f));
    } else if (f.end > joined.back().end) {
      joined.back().end = f.end;
      joined.back().value.reset();
    }
  }
  return joined;
}

}  // namespace tamzel::postgres
