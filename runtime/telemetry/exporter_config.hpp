#pragma once
// What the OTLP/gRPC exporter is built from: the endpoint handed to the
// set-up and the OTEL_EXPORTER_OTLP_* variables (of each pair, the
// traces-specific one first).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/result.hpp"
#include "core/time/duration.hpp"
#include "runtime/telemetry/env.hpp"

namespace tamzel::runtime::trace_context {

struct ExporterConfig {
  // gRPC channel target, "host:port".
  std::string target;
  // Request metadata from the headers variables, keys lowercased; pairs that
  // gRPC cannot carry as metadata are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  // Time limit of one export call.
  Duration timeout = Duration::from_secs(10);

  // The error is the text of the exporter's build error: an endpoint that
  // is no http URI (the empty text included: then
  // OTEL_EXPORTER_OTLP_TRACES_ENDPOINT is used when set), the protocol
  // "http/protobuf" (only gRPC is available), or any compression setting
  // (no compression is available).
  static Result<ExporterConfig, std::string> from_env(std::string_view endpoint, const EnvReader& env);
};

}  // namespace tamzel::runtime::trace_context
