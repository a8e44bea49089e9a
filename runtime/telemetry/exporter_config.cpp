/*
 * Builds the exporter configuration from an endpoint argument and the OTLP variables read through
 * an EnvReader. from_env resolves the gRPC target first, so a bad endpoint is reported before any
 * protocol or compression check. Next it rejects settings the exporter cannot honour. Last it
 * fills the headers and the timeout, where bad input falls back silently instead of failing.
 */
#include "runtime/telemetry/exporter_config.hpp"

#include <algorithm>
#include <cctype>

#include "core/base/try.hpp"
#include "runtime/telemetry/key_value_list.hpp"
#include "runtime/telemetry/otlp_endpoint.hpp"

namespace tamzel::runtime::trace_context {

namespace {

// Of the two protocol variables, the first that holds a value we know
// decides; an unknown value is passed over.
std::optional<std::string> chosen_protocol(const EnvReader& env) {
  // An unknown value in the traces variable falls through to the general one: TRACES_PROTOCOL=foo
  // with PROTOCOL=http/protobuf yields http/protobuf.
  for (const char* name : {"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL"}) {
    const auto value = env(name);
    if (value && (*value == "grpc" || *value == "http/protobuf" || *value == "http/json")) return value;
  }
  return std::nullopt;
}

bool is_metadata_key(std::string_view key) {
  return !key.empty() && !key.starts_with("grpc-") &&
         std::all_of(key.begin(), key.end(), [](char c) {
           // Keys reach here already lowercased by headers_from, so no uppercase range is needed.
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
         });
}

bool is_metadata_value(std::string_view key, std::string_view value) {
  if (key.ends_with("-bin")) return true;  // binary metadata: any bytes
  // Printable ASCII only, space through tilde; a tab or any non-ASCII byte drops the whole pair.
  return std::all_of(value.begin(), value.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
}

std::vector<std::pair<std::string, std::string>> headers_from(const EnvReader& env) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto text = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS");
  if (!text) return out;
  for (auto& [key, value] : parse_key_value_list(*text)) {
    std::transform(key.begin(), key.end(), key.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // The key is lowercased before both checks, so "Api-Key=x" is kept as "api-key".
    if (is_metadata_key(key) && is_metadata_value(key, value)) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

Result<ExporterConfig, std::string> ExporterConfig::from_env(std::string_view endpoint, const EnvReader& env) {
  std::string chosen(endpoint);
  // A non-empty endpoint argument wins over the variable.
  if (chosen.empty()) {
    if (auto traces = env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT")) chosen = std::move(*traces);
  }
  ExporterConfig config;
  TAMZEL_TRY_ASSIGN(config.target, grpc_target_of(chosen));

  // A missing or unknown protocol compares unequal to "http/protobuf" and goes on as gRPC.
  if (chosen_protocol(env) == "http/protobuf") {
    return Err(std::string("the protocol \"http/protobuf\" is not supported: only grpc is available"));
  }
  if (const auto compression =
          first_set(env, "OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION")) {
    // Any set value fails, the empty text included, since first_set reports it as set.
    return Err("compression \"" + *compression + "\" is not supported: no compression is available");
  }

  config.headers = headers_from(env);
  if (const auto timeout = first_set(env, "OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT")) {
    // An unparsable timeout leaves the 10-second default in place.
    if (const auto millis = parse_unsigned(*timeout)) config.timeout = Duration::from_millis(*millis);
  }
  return config;
}

}  // namespace tamzel::runtime::trace_context
