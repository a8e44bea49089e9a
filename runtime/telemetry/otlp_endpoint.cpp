/*
 * Turns an OTLP endpoint URI into the host:port text a gRPC channel takes, checking it in stages:
 * raw characters, scheme, authority, host, then port. Each failed check returns at once through
 * invalid, which puts the endpoint and a reason into an Err. The scheme is compared
 * case-insensitively. The path, query and fragment are cut off unread.
 */
#include "runtime/telemetry/otlp_endpoint.hpp"

#include <algorithm>
#include <cctype>

#include "runtime/telemetry/env.hpp"

namespace tamzel::runtime::trace_context {

namespace {

Err<std::string> invalid(std::string_view endpoint, std::string_view why) {
  std::string text = "invalid endpoint \"";
  text += endpoint;
  text += "\": ";
  text += why;
  return Err(std::move(text));
}

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// RFC 3986 reg-name and IPv4 characters.
bool is_host_char(char c) {
  return is_alpha(c) || is_digit(c) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool is_ipv6_char(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

}  // namespace

Result<std::string, std::string> grpc_target_of(std::string_view endpoint) {
  constexpr std::string_view kExample = "expected a URI such as http://localhost:4317";
  if (endpoint.empty()) return invalid(endpoint, kExample);
  if (std::any_of(endpoint.begin(), endpoint.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Refusing every space, control and non-ASCII byte here lets the later steps work on
        // printable ASCII only.
        return u <= 0x20 || u >= 0x7F;
      })) {
    return invalid(endpoint, "a URI holds no spaces, control or non-ASCII characters");
  }

  const std::size_t colon = endpoint.find(':');
  const std::string_view scheme = endpoint.substr(0, colon);
  const bool scheme_ok = colon != std::string_view::npos && !scheme.empty() && is_alpha(scheme[0]) &&
                         std::all_of(scheme.begin(), scheme.end(), [](char c) {
                           return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
                         });
  // A bare "localhost:4317" passes the scheme test but lacks "//" after the colon, so it is
  // refused with the example text.
  if (!scheme_ok || endpoint.substr(colon + 1, 2) != "//") return invalid(endpoint, kExample);
  std::string lower(scheme);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  if (lower == "https") {
    return invalid(endpoint, "https needs TLS, which is not available; use an http:// endpoint");
  }
  if (lower != "http") return invalid(endpoint, "only the http scheme is supported");

  std::string_view authority = endpoint.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return invalid(endpoint, "user information is not supported");

  std::string_view host;
  std::string_view rest;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid(endpoint, "unterminated IPv6 address");
    host = authority.substr(0, close + 1);
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.empty() || !std::all_of(inner.begin(), inner.end(), is_ipv6_char)) {
      return invalid(endpoint, "bad IPv6 address");
    }
    rest = authority.substr(close + 1);
    // After the closing bracket only ":port" may follow; "[::1]x" is a bad port.
    if (!rest.empty() && rest[0] != ':') return invalid(endpoint, "bad port");
  } else {
    const std::size_t port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    rest = port_colon == std::string_view::npos ? std::string_view() : authority.substr(port_colon);
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return invalid(endpoint, "bad host");
  }
  if (host.empty()) return invalid(endpoint, "no host");

  std::string port = "80";
  if (rest.size() > 1) {
    const auto value = parse_unsigned(std::string(rest.substr(1)));
    if (!value || *value == 0 || *value > 65535) return invalid(endpoint, "bad port");
    port = std::to_string(*value);
  }
  return std::string(host) + ":" + port;
}

}  // namespace tamzel::runtime::trace_context
