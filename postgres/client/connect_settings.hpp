#pragma once
// What a connection is opened with: the options of a connection URL as libpq
// parsed them, with our fixed choices laid over them. What the URL leaves out
// libpq still takes from the PG* environment variables and the password
// file, because only options the URL names are passed on.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "postgres/client/pg_error.hpp"

namespace tamzel::postgres {

class RedactedUrl;

class ConnectSettings {
 public:
  using Option = std::pair<std::string, std::string>;

  // Parses a postgres:// (or postgresql://) URL, or a key=value string; a
  // text that cannot be parsed is a Config error that says why and where
  // without quoting any of the text (see RedactedUrl). So is a text with a
  // NUL character (libpq would read only what comes before it), one that
  // is not UTF-8, one with nothing but blanks, and a port number (of the
  // URL, else of PGPORT) outside 1 to 65535: libpq itself would only refuse
  // it when connecting, in words the pool takes for a server not reachable
  // yet.
  // Refuses, before any connection is tried, a URL or environment that
  // demands TLS: this client never encrypts. Forces sslmode=disable (so a
  // PGSSLMODE=prefer in the environment does not start a TLS handshake) and
  // client_encoding=UTF8 (text columns are read as UTF-8).
  static PgResult<ConnectSettings> from_url(std::string_view url);

  const std::vector<Option>& options() const { return options_; }
  // The value the URL gave, else the named environment variable's, else none.
  std::optional<std::string> effective(std::string_view key, const char* env_var) const;
  const std::string* find(std::string_view key) const;
  void set(std::string_view key, std::string value);
  // `message`, about a connection made with these settings, with every
  // piece of a secret of the text they were read from masked: libpq and
  // the server quote the options' values in their messages.
  std::string mask(std::string_view message) const;
  PgError masked(PgError error) const;

 private:
  std::vector<Option> options_;
  // The text the settings were read from, judged; shared by every copy.
  std::shared_ptr<const RedactedUrl> text_;
};

// The targets of one connection attempt after name resolution: libpq is
// given each address as hostaddr, so it never resolves a name itself (which
// it would do blocking, inside PQconnectPoll); the name stays in host for
// the password file and the server's identity.
struct HostTarget {
  std::string host;      // as given: a name, an address, a socket directory, or empty
  std::string hostaddr;  // the address to use; empty keeps host's own meaning
  std::string port;      // empty: libpq's default
};

// The host entries of the settings with their ports; none needing a lookup
// when the settings already give hostaddr.
struct HostPlan {
  std::vector<HostTarget> targets;
  bool needs_lookup = false;
};
HostPlan plan_hosts(const ConnectSettings& settings);

// Writes the resolved targets back as the host, hostaddr and port lists.
void apply_targets(ConnectSettings& settings, const std::vector<HostTarget>& targets);

// A Unix-domain socket directory (or abstract socket) rather than a host.
bool is_socket_path(std::string_view host);
// A literal IPv4 or IPv6 address.
bool is_ip_literal(std::string_view host);

}  // namespace tamzel::postgres
