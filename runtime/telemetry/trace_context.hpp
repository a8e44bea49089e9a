#pragma once
// One-time, process-wide telemetry set-up: the log filter from TAMZEL_LOG,
// the console layer, and (later) span export.
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::runtime::trace_context {

// Runs the set-up at most once per process; later calls return at once
// without reading the environment again, and calls that arrive while it runs
// wait for it. Throws std::runtime_error when the set-up fails (installation
// refused: the text begins "failed to set global default subscriber"); the
// failure is final, and every later call throws at once saying that the
// one-time set-up failed before.
//
// Environment: TAMZEL_LOG holds comma-separated filter directives ("info"
// when unset or not UTF-8; any invalid piece makes it "info"; "" enables
// nothing). A non-empty NO_COLOR turns colour off. OTEL_EXPORTER_OTLP_ENDPOINT
// is where span export will be configured; for now it changes nothing.
void init_tracing(std::string_view default_service_name);

// Flushes and stops span export when it was set up; otherwise does nothing.
// Never fails; a second call finds nothing to do.
void shutdown_tracing();

// The W3C trace parent ("00-<trace id>-<span id>-<flags>") of the calling
// thread's current span. It is read from the span export bridge, which does
// not exist yet: until then the result is always absent, which is also what
// it is without span export.
std::optional<std::string> current_trace_parent();

}  // namespace tamzel::runtime::trace_context
