#pragma once
// The batch span processor's settings and their OTEL_BSP_* variables.
#include <cstddef>

#include "core/time/duration.hpp"
#include "runtime/telemetry/env.hpp"

namespace tamzel::runtime::trace_context {

struct BatchSettings {
  std::size_t max_queue_size = 2048;
  Duration schedule_delay = Duration::from_secs(5);
  std::size_t max_export_batch_size = 512;
  Duration export_timeout = Duration::from_secs(30);
  std::size_t max_concurrent_exports = 1;

  // OTEL_BSP_MAX_QUEUE_SIZE, OTEL_BSP_SCHEDULE_DELAY (ms),
  // OTEL_BSP_MAX_EXPORT_BATCH_SIZE, OTEL_BSP_EXPORT_TIMEOUT (ms),
  // OTEL_BSP_MAX_CONCURRENT_EXPORTS. A value that is not a whole number, or
  // a zero size or count, keeps the default; the batch size is cut to the
  // queue size.
  static BatchSettings from_env(const EnvReader& env);
};

}  // namespace tamzel::runtime::trace_context
