#pragma once
// One-time, process-wide telemetry set-up: the log filter from TAMZEL_LOG,
// the console layer, and (later) span export.
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::runtime::trace_context {

// Runs the set-up at most once per process. Throws std::runtime_error when the
// set-up fails (and on every later call after such a failure).
void init_tracing(std::string_view default_service_name);

// Flushes and stops span export when it was set up; otherwise does nothing.
void shutdown_tracing();

}  // namespace tamzel::runtime::trace_context
