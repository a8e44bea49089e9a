#include "postgres/url_redaction.hpp"

#include <cctype>
#include <vector>

namespace tamzel::postgres {

namespace {

// The passwords found while a URL is copied, as written in it.
using Found = std::vector<std::string_view>;

bool starts_with_scheme(std::string_view url, std::size_t& after) {
  for (std::string_view scheme : {std::string_view("postgresql://"), std::string_view("postgres://")}) {
    if (url.substr(0, scheme.size()) == scheme) {
      after = scheme.size();
      return true;
    }
  }
  return false;
}

// The user information ends at the first '@' before any '/', the same place
// libpq looks for it; without an '@' there the URL has none. Returns where
// the rest of the URL (host and after) starts in `url`.
std::size_t redact_user_info(std::string_view url, std::size_t authority, std::string& out, Found& found) {
  const std::size_t end = url.find_first_of("@/", authority);
  if (end == std::string_view::npos || url[end] != '@') return authority;
  const std::string_view user_info = url.substr(authority, end - authority);
  const std::size_t colon = user_info.find(':');
  if (colon == std::string_view::npos) {
    out.append(user_info);
  } else {
    out.append(user_info.substr(0, colon + 1));
    out.append(kRedactedPassword);
    found.push_back(user_info.substr(colon + 1));
  }
  return end;
}

// Copies the host part and replaces the value of every "password="
// parameter of the query string.
void redact_query(std::string_view rest, std::string& out, Found& found) {
  const std::size_t query = rest.find('?');
  out.append(rest.substr(0, query));
  if (query == std::string_view::npos) return;
  out.push_back('?');
  rest = rest.substr(query + 1);
  for (bool first = true;; first = false) {
    const std::size_t amp = rest.find('&');
    const std::string_view param = rest.substr(0, amp);
    if (!first) out.push_back('&');
    if (param.substr(0, 9) == "password=") {
      out.append("password=");
      out.append(kRedactedPassword);
      found.push_back(param.substr(9));
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) return;
    rest = rest.substr(amp + 1);
  }
}

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// key=value form: keywords separated by blanks, values bare or in single
// quotes with backslash escapes, '=' possibly surrounded by blanks.
std::string redact_keyword_form(std::string_view text, Found& found) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) out.push_back(text[i++]);
    const std::size_t key_start = i;
    while (i < text.size() && text[i] != '=' && !is_space(text[i])) ++i;
    const std::string_view key = text.substr(key_start, i - key_start);
    out.append(key);
    while (i < text.size() && is_space(text[i])) out.push_back(text[i++]);
    if (i >= text.size() || text[i] != '=') continue;
    out.push_back(text[i++]);
    while (i < text.size() && is_space(text[i])) out.push_back(text[i++]);
    const std::size_t value_start = i;
    if (i < text.size() && text[i] == '\'') {
      ++i;
      while (i < text.size() && text[i] != '\'') i += (text[i] == '\\' && i + 1 < text.size()) ? 2 : 1;
      if (i < text.size()) ++i;
    } else {
      while (i < text.size() && !is_space(text[i])) ++i;
    }
    if (key == "password") {
      out.append(kRedactedPassword);
      std::string_view value = text.substr(value_start, i - value_start);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      found.push_back(value);
    } else {
      out.append(text.substr(value_start, i - value_start));
    }
  }
  return out;
}

std::string redact_url(std::string_view url, Found& found) {
  std::size_t authority = 0;
  if (!starts_with_scheme(url, authority)) return redact_keyword_form(url, found);
  std::string out(url.substr(0, authority));
  const std::size_t rest = redact_user_info(url, authority, out, found);
  redact_query(url.substr(rest), out, found);
  return out;
}

}  // namespace

std::string redact_connection_url(std::string_view url) {
  Found found;
  return redact_url(url, found);
}

std::string redact_passwords_in(std::string_view text, std::string_view url) {
  Found found;
  (void)redact_url(url, found);
  std::string out(text);
  for (std::string_view password : found) {
    // An empty password hides nothing; a short one may also replace other
    // text that happens to match it, which garbles the message but never
    // lets the password through.
    if (password.empty()) continue;
    for (std::size_t at = out.find(password); at != std::string::npos;
         at = out.find(password, at + kRedactedPassword.size())) {
      out.replace(at, password.size(), kRedactedPassword);
    }
  }
  return out;
}

}  // namespace tamzel::postgres
