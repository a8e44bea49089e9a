#pragma once
// The resource every exported span is attributed to.
#include <string_view>

#include "runtime/telemetry/env.hpp"
#include "runtime/telemetry/proto/resource.pb.h"

namespace tamzel::runtime::trace_context {

// In order of precedence, lowest first: our own telemetry.sdk.* attributes,
// the entries of OTEL_RESOURCE_ATTRIBUTES, and "service.name" set to
// `service_name` (which replaces one given in the variable).
opentelemetry::proto::resource::v1::Resource build_resource(std::string_view service_name,
                                                            const EnvReader& env);

}  // namespace tamzel::runtime::trace_context
