#pragma once
// How much one exported span may carry; what goes beyond is dropped and
// counted in the span's dropped_* fields.
#include <cstddef>

#include "runtime/telemetry/env.hpp"

namespace tamzel::runtime::trace_context {

struct SpanLimits {
  std::size_t max_attributes = 128;
  std::size_t max_events = 128;
  std::size_t max_attributes_per_event = 128;

  // OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT and OTEL_SPAN_EVENT_COUNT_LIMIT; a value
  // that is not a whole number keeps the default. No span ever gets links,
  // so their limit has nothing to act on.
  static SpanLimits from_env(const EnvReader& env);
};

}  // namespace tamzel::runtime::trace_context
