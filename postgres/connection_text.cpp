#include "postgres/connection_text.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>

namespace tamzel::postgres {

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};

bool is_one_of(char c, std::string_view set) { return set.find(c) != std::string_view::npos; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The names libpq knows, asked of libpq itself: which ones it knows depends
// on its version. It also takes "requiressl", which it sets sslmode from.
const std::set<std::string, std::less<>>& libpq_keywords() {
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> out;
    char* error = nullptr;
    std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> all(PQconninfoParse("", &error), PQconninfoFree);
    PQfreemem(error);
    for (const PQconninfoOption* o = all.get(); o != nullptr && o->keyword != nullptr; ++o) out.emplace(o->keyword);
    error = nullptr;
    if (PQconninfoOption* mapped = PQconninfoParse("requiressl=0", &error)) {
      out.emplace("requiressl");
      PQconninfoFree(mapped);
    }
    PQfreemem(error);
    return out;
  }();
  return names;
}

Fault fault_at(FaultKind kind, std::size_t at) {
  Fault fault;
  fault.kind = kind;
  fault.at = at;
  return fault;
}

// A fault about the key written at `key`, whose name is `name`.
Fault key_fault(FaultKind kind, Span key, std::optional<std::string> name) {
  Fault fault = fault_at(kind, key.begin);
  fault.key = key;
  if (!name) return fault;
  if (is_libpq_keyword(*name)) fault.keyword = *name;
  for (char& c : *name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  fault.known_in_lower_case = is_libpq_keyword(*name);
  return fault;
}

// One URL piece percent-decoded as libpq decodes it: a "%" takes two
// hexadecimal digits, and may not encode a NUL.
std::optional<Fault> decode_url_piece(std::string_view text, Span written, ReadValue& out) {
  out.written = written;
  out.percent_encoded = true;
  out.text.clear();
  out.text.reserve(written.end - written.begin);
  for (std::size_t i = written.begin; i < written.end; ++i) {
    if (text[i] != '%') {
      out.text.push_back(text[i]);
      continue;
    }
    const int high = i + 1 < written.end ? hex_digit(text[i + 1]) : -1;
    const int low = i + 2 < written.end ? hex_digit(text[i + 2]) : -1;
    if (high < 0 || low < 0) return fault_at(FaultKind::BadPercent, i);
    if (high == 0 && low == 0) return fault_at(FaultKind::PercentNul, i);
    out.text.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return std::nullopt;
}

class UrlReader {
 public:
  UrlReader(std::string_view text, ConnectionReading& out) : t_(text), n_(text.size()), out_(out) {}

  // libpq's order: the user information, the host list's brackets, then
  // the hosts, ports and database name decoded, then each parameter.
  void read(std::size_t start) {
    std::size_t p = start;
    while (p < n_ && t_[p] != '@' && t_[p] != '/') ++p;
    if (p < n_ && t_[p] == '@') {
      std::size_t q = start;
      while (t_[q] != ':' && t_[q] != '@') ++q;
      if (!add("user", {start, q})) return;
      if (t_[q] == ':') {
        const std::size_t password = q + 1;
        q = t_.find('@', password);
        if (!add("password", {password, q})) return;
      }
      p = q + 1;
    } else {
      p = start;
    }

    std::vector<Span> hosts;
    std::vector<Span> ports;
    char stop = '\0';
    while (true) {
      if (at(p) == '[') {
        const std::size_t bracket = p++;
        const std::size_t host = p;
        while (p < n_ && t_[p] != ']') ++p;
        if (p == n_) return fail(fault_at(FaultKind::UnclosedBracket, bracket));
        if (p == host) return fail(fault_at(FaultKind::EmptyBracket, bracket));
        hosts.push_back({host, p});
        ++p;
        if (p < n_ && !is_one_of(t_[p], ":/?,")) return fail(fault_at(FaultKind::AfterBracket, p));
      } else {
        const std::size_t host = p;
        while (p < n_ && !is_one_of(t_[p], ":/?,")) ++p;
        hosts.push_back({host, p});
      }
      stop = at(p);
      if (stop == ':') {
        const std::size_t port = ++p;
        while (p < n_ && !is_one_of(t_[p], "/?,")) ++p;
        ports.push_back({port, p});
        stop = at(p);
      }
      if (stop != ',') break;
      ++p;
    }
    for (const Span host : hosts) {
      if (!add("host", host)) return;
    }
    for (const Span port : ports) {
      if (!add("port", port)) return;
    }
    if (stop != '\0' && stop != '?') {
      const std::size_t dbname = ++p;
      while (p < n_ && t_[p] != '?') ++p;
      stop = at(p);
      if (!add("dbname", {dbname, p})) return;
    }
    if (stop != '\0') read_parameters(p + 1);
  }

 private:
  char at(std::size_t i) const { return i < n_ ? t_[i] : '\0'; }

  void fail(Fault fault) { out_.fault = std::move(fault); }

  bool add(std::string keyword, Span written) {
    ReadOption option{std::move(keyword), {}, {}};
    if (std::optional<Fault> fault = decode_url_piece(t_, written, option.value)) {
      fail(std::move(*fault));
      return false;
    }
    out_.options.push_back(std::move(option));
    return true;
  }

  // "&"-separated key=value pairs, each checked, decoded and looked up
  // before the next one is read.
  void read_parameters(std::size_t p) {
    while (p < n_) {
      const std::size_t key = p;
      std::optional<std::size_t> equals;
      for (; p < n_ && t_[p] != '&'; ++p) {
        if (t_[p] != '=') continue;
        if (equals) return fail(key_fault(FaultKind::ParameterExtraEquals, {key, *equals}, decoded({key, *equals})));
        equals = p;
      }
      const std::size_t end = p;
      if (p < n_) ++p;
      if (!equals) return fail(fault_at(FaultKind::ParameterMissingEquals, key));

      ReadOption option{{}, {key, *equals}, {}};
      ReadValue name;
      if (std::optional<Fault> fault = decode_url_piece(t_, option.key, name)) return fail(std::move(*fault));
      if (std::optional<Fault> fault = decode_url_piece(t_, {*equals + 1, end}, option.value)) {
        return fail(std::move(*fault));
      }
      // For JDBC's sake libpq takes ssl=true for sslmode=require, and
      // requiressl for sslmode.
      if (name.text == "ssl" && option.value.text == "true") name.text = "sslmode";
      if (name.text == "requiressl") name.text = "sslmode";
      if (!is_libpq_keyword(name.text)) return fail(key_fault(FaultKind::UnknownParameter, option.key, name.text));
      option.keyword = std::move(name.text);
      out_.options.push_back(std::move(option));
    }
  }

  std::optional<std::string> decoded(Span written) const {
    ReadValue value;
    if (decode_url_piece(t_, written, value)) return std::nullopt;
    return std::move(value.text);
  }

  std::string_view t_;
  std::size_t n_;
  ConnectionReading& out_;
};

// Keyword/value text. A key runs to "=" or a blank; after blanks an "="
// must follow. A bare value runs to a blank, a backslash taking the next
// character as it is; a quoted value runs to the closing quote, with the
// same escapes.
void read_keywords(std::string_view t, ConnectionReading& out) {
  const std::size_t n = t.size();
  std::size_t i = 0;
  while (i < n) {
    if (is_blank(t[i])) {
      ++i;
      continue;
    }
    const std::size_t key_start = i;
    while (i < n && t[i] != '=' && !is_blank(t[i])) ++i;
    const Span key{key_start, i};
    while (i < n && is_blank(t[i])) ++i;
    if (i == n || t[i] != '=') {
      out.fault = key_fault(FaultKind::MissingEquals, key, std::nullopt);
      return;
    }
    ++i;
    while (i < n && is_blank(t[i])) ++i;

    ReadOption option{std::string(t.substr(key.begin, key.end - key.begin)), key, {}};
    ReadValue& value = option.value;
    const bool quoted = i < n && t[i] == '\'';
    const std::size_t quote = i;
    if (quoted) ++i;
    // Where the value ends first, so that its bytes are stored without
    // growing their store again and again: a value may be most of a huge
    // text.
    value.written.begin = i;
    auto ends = [&](std::size_t at) { return quoted ? t[at] == '\'' : is_blank(t[at]); };
    std::size_t end = i;
    while (end < n && !ends(end)) end += t[end] == '\\' ? 2 : 1;
    end = std::min(end, n);
    if (quoted && end == n) {
      out.fault = key_fault(FaultKind::UnterminatedQuote, key, option.keyword);
      out.fault->at = quote;
      return;
    }
    value.written.end = end;
    value.text.reserve(end - i);
    while (i < end) {
      if (t[i] == '\\') ++i;
      if (i == end) break;  // a backslash that ends the text escapes nothing
      value.text.push_back(t[i++]);
    }
    if (quoted) ++i;
    if (!is_libpq_keyword(option.keyword)) {
      out.fault = key_fault(FaultKind::UnknownKeyword, key, option.keyword);
      return;
    }
    if (option.keyword == "requiressl") option.keyword = "sslmode";
    out.options.push_back(std::move(option));
  }
}

}  // namespace

void ValueWalk::step() {
  const char escape = value_.percent_encoded ? '%' : '\\';
  written_ += whole_[written_] == escape ? (value_.percent_encoded ? 3 : 2) : 1;
  ++index_;
}

std::size_t ValueWalk::written_at(std::size_t index) {
  while (index_ < index && index_ < value_.text.size()) step();
  return index_ == value_.text.size() ? value_.written.end : written_;
}

std::size_t ValueWalk::index_at(std::size_t offset) {
  while (index_ < value_.text.size() && written_ < offset) step();
  return index_;
}

std::size_t url_prefix_length(std::string_view text) {
  for (std::string_view scheme : kSchemes) {
    if (text.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

ConnectionReading read_connection_text(std::string_view text) {
  ConnectionReading out;
  if (const std::size_t prefix = url_prefix_length(text)) {
    out.url = true;
    UrlReader(text, out).read(prefix);
  } else {
    read_keywords(text, out);
  }
  return out;
}

bool is_password_option(std::string_view keyword) { return keyword == "password" || keyword == "sslpassword"; }

bool is_libpq_keyword(std::string_view name) { return libpq_keywords().contains(name); }

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace tamzel::postgres
