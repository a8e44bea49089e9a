#include "postgres/client/connect_settings.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <memory>

#include "postgres/url_redaction.hpp"

namespace tamzel::postgres {

namespace {

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    out.emplace_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::string join_list(const std::vector<HostTarget>& targets, std::string HostTarget::*field) {
  std::string out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (i > 0) out += ',';
    out += targets[i].*field;
  }
  return out;
}

bool demands_tls(std::string_view sslmode) {
  return sslmode == "require" || sslmode == "verify-ca" || sslmode == "verify-full";
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const std::size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Whether one entry of a port list names a port number libpq cannot use: a
// whole number (blanks around it and a leading "+" allowed, as libpq reads
// it) outside 1 to 65535. libpq itself refuses one only once it starts
// connecting, in words the pool cannot tell from a server that is not
// reachable yet; an entry that is no number at all it refuses in words that
// are told apart, and is left to it.
bool out_of_range_port(std::string_view entry) {
  std::string_view digits = trimmed(entry);
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  unsigned port = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    if (port <= 65535) port = port * 10 + static_cast<unsigned>(c - '0');
  }
  return port < 1 || port > 65535;
}

// libpq reads an empty text as "every setting from the environment", and
// then waits for a server at its default socket.
PgStatus check_not_empty(std::string_view url) {
  if (trimmed(url).empty()) {
    return Err(PgError::config("the connection URL is empty (postgres:// takes every setting from the environment)"));
  }
  return {};
}

}  // namespace

PgResult<ConnectSettings> ConnectSettings::from_url(std::string_view url) {
  ConnectSettings settings;
  settings.text_ = std::make_shared<const RedactedUrl>(url);
  if (const std::optional<std::string>& refusal = settings.text_->refusal()) return Err(PgError::config(*refusal));
  if (auto usable = check_not_empty(url); !usable) return Err(std::move(usable).error());
  char* error_text = nullptr;
  const std::string text(url);
  std::unique_ptr<PQconninfoOption, void (*)(PQconninfoOption*)> parsed(PQconninfoParse(text.c_str(), &error_text),
                                                                         PQconninfoFree);
  PQfreemem(error_text);
  // Only out of memory now: the text was judged readable above, and libpq's
  // message about a text may quote it.
  if (!parsed) return Err(PgError::config("libpq cannot read the connection URL"));
  for (const PQconninfoOption* o = parsed.get(); o->keyword != nullptr; ++o) {
    if (o->val != nullptr) settings.options_.emplace_back(o->keyword, o->val);
  }

  // The values below may hold pieces of a password the text's writer meant.
  const auto sslmode = settings.effective("sslmode", "PGSSLMODE");
  if (sslmode && demands_tls(*sslmode)) {
    return Err(settings.masked(PgError::config("sslmode=" + *sslmode +
                                               " demands a TLS connection, which this client does not support; "
                                               "use sslmode=disable")));
  }
  if (const auto port = settings.effective("port", "PGPORT")) {
    for (const std::string& entry : split_list(*port)) {
      if (out_of_range_port(entry)) {
        return Err(settings.masked(
            PgError::config("invalid port number: \"" + entry + "\" (a port is a number from 1 to 65535)")));
      }
    }
  }
  const auto requiressl = settings.effective("requiressl", "PGREQUIRESSL");
  if (requiressl && *requiressl == "1") {
    return Err(PgError::config(
        "requiressl=1 demands a TLS connection, which this client does not support; use sslmode=disable"));
  }
  settings.set("sslmode", "disable");
  settings.set("client_encoding", "UTF8");
  return settings;
}

const std::string* ConnectSettings::find(std::string_view key) const {
  for (const Option& o : options_) {
    if (o.first == key) return &o.second;
  }
  return nullptr;
}

std::optional<std::string> ConnectSettings::effective(std::string_view key, const char* env_var) const {
  if (const std::string* v = find(key)) return *v;
  if (const char* env = std::getenv(env_var); env != nullptr && *env != '\0') return std::string(env);
  return std::nullopt;
}

std::string ConnectSettings::mask(std::string_view message) const {
  return text_ ? text_->mask(message) : std::string(message);
}

PgError ConnectSettings::masked(PgError error) const {
  error.message = mask(error.message);
  return error;
}

void ConnectSettings::set(std::string_view key, std::string value) {
  for (Option& o : options_) {
    if (o.first == key) {
      o.second = std::move(value);
      return;
    }
  }
  options_.emplace_back(std::string(key), std::move(value));
}

bool is_socket_path(std::string_view host) { return host.empty() || host[0] == '/' || host[0] == '@'; }

bool is_ip_literal(std::string_view host) {
  const std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

HostPlan plan_hosts(const ConnectSettings& settings) {
  HostPlan plan;
  // Addresses given explicitly: libpq resolves nothing, leave them alone.
  if (settings.effective("hostaddr", "PGHOSTADDR")) return plan;
  const auto host = settings.effective("host", "PGHOST");
  if (!host) return plan;  // libpq's default socket directory
  const std::vector<std::string> hosts = split_list(*host);
  std::vector<std::string> ports;
  if (const auto port = settings.effective("port", "PGPORT")) ports = split_list(*port);
  // A port list that does not match the hosts is libpq's to report.
  if (ports.size() > 1 && ports.size() != hosts.size()) return plan;
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    HostTarget t{hosts[i], {}, ports.empty() ? std::string() : ports[ports.size() == 1 ? 0 : i]};
    if (is_ip_literal(t.host)) {
      t.hostaddr = t.host;
    } else if (!is_socket_path(t.host)) {
      plan.needs_lookup = true;
    }
    plan.targets.push_back(std::move(t));
  }
  return plan;
}

void apply_targets(ConnectSettings& settings, const std::vector<HostTarget>& targets) {
  settings.set("host", join_list(targets, &HostTarget::host));
  settings.set("hostaddr", join_list(targets, &HostTarget::hostaddr));
  bool any_port = false;
  for (const HostTarget& t : targets) any_port = any_port || !t.port.empty();
  if (any_port) settings.set("port", join_list(targets, &HostTarget::port));
}

}  // namespace tamzel::postgres
