#pragma once
// The OTLP endpoint URI as a gRPC channel target.
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tamzel::runtime::trace_context {

// "http://host[:port][/path]" -> "host:port" (port 80 when none is given;
// an IPv6 literal keeps its brackets; the path means nothing to gRPC and is
// left out). Errors, with a text saying why: not a URI (the empty text
// included), the https scheme (there is no TLS), any other scheme, no host,
// a bad port, user information.
Result<std::string, std::string> grpc_target_of(std::string_view endpoint);

}  // namespace tamzel::runtime::trace_context
