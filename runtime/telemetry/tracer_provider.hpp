#pragma once
#include "core/time/duration.hpp"

namespace tamzel::runtime::trace_context {

// The span-export side of the telemetry set-up, as shutdown_tracing sees it:
// something that flushes what is queued and stops. The OTLP exporter's
// provider implements it; the bridge layer shares ownership of it.
class TracerProvider {
 public:
  virtual ~TracerProvider() = default;
  // Marks the provider shut down, exports what is still queued and stops its
  // thread, waiting at most `max_wait`. Errors are the provider's own
  // business: nothing is reported.
  virtual void shutdown(Duration max_wait) noexcept = 0;
};

}  // namespace tamzel::runtime::trace_context
