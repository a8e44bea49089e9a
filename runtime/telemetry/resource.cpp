/*
 * Builds the resource attached to exported spans by upserting attributes in rising precedence: the
 * fixed telemetry.sdk.* entries, then the environment's entries, then service.name, so a later
 * write with the same key wins.
 */
#include "runtime/telemetry/resource.hpp"

#include <cstddef>
#include <limits>

#include "runtime/telemetry/key_value_list.hpp"
#include "runtime/telemetry/otlp_values.hpp"

namespace tamzel::runtime::trace_context {

opentelemetry::proto::resource::v1::Resource build_resource(std::string_view service_name,
                                                            const EnvReader& env) {
  // The largest size_t, passed as upsert_attribute's limit so that it imposes none.
  constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();
  opentelemetry::proto::resource::v1::Resource resource;
  OtlpAttributes& attributes = *resource.mutable_attributes();
  (void)upsert_attribute(attributes, "telemetry.sdk.name", "tamzel", kUnlimited);
  (void)upsert_attribute(attributes, "telemetry.sdk.language", "cpp", kUnlimited);
  (void)upsert_attribute(attributes, "telemetry.sdk.version", TAMZEL_SDK_VERSION, kUnlimited);
  // Upserted after the sdk attributes and before service.name, so these entries can replace
  // telemetry.sdk.* but never the caller's service name.
  if (const auto extra = env("OTEL_RESOURCE_ATTRIBUTES")) {
    for (const auto& [key, value] : parse_key_value_list(*extra)) {
      (void)upsert_attribute(attributes, key, value, kUnlimited);
    }
  }
  (void)upsert_attribute(attributes, "service.name", service_name, kUnlimited);
  return resource;
}

}  // namespace tamzel::runtime::trace_context
