/*
 * Reads the span attribute and event count limits from the environment on top of the SpanLimits
 * defaults.
 */
#include "runtime/telemetry/span_limits.hpp"

namespace tamzel::runtime::trace_context {

namespace {

void read_limit(const EnvReader& env, const char* name, std::size_t& limit) {
  if (const auto text = env(name)) {
    // When parse_unsigned yields no value, the limit keeps whatever it held.
    if (const auto value = parse_unsigned(*text)) limit = static_cast<std::size_t>(*value);
  }
}

}  // namespace

SpanLimits SpanLimits::from_env(const EnvReader& env) {
  SpanLimits limits;
  read_limit(env, "OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", limits.max_attributes);
  read_limit(env, "OTEL_SPAN_EVENT_COUNT_LIMIT", limits.max_events);
  return limits;
}

}  // namespace tamzel::runtime::trace_context
