#pragma once
// One-time, process-wide telemetry set-up: the log filter from TAMZEL_LOG,
// the console layer, and span export over OTLP/gRPC.
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::runtime::trace_context {

// Runs the set-up at most once per process; later calls return at once
// without reading the environment again, and calls that arrive while it runs
// wait for it. Throws std::runtime_error when the set-up fails (installation
// refused: the text begins "failed to set global default subscriber"; or
// the span processor's thread could not be started); the
// failure is final, and every later call throws at once saying that the
// one-time set-up failed before.
//
// Environment: TAMZEL_LOG holds comma-separated filter directives ("info"
// when unset or not UTF-8; any invalid piece makes it "info"; "" enables
// nothing). A non-empty NO_COLOR turns colour off. OTEL_EXPORTER_OTLP_ENDPOINT,
// when set (even to the empty text), adds span export: every enabled span
// goes to that collector, under the service name OTEL_SERVICE_NAME (else
// `default_service_name`), with the OTEL_* exporter, batch, sampler, limit
// and resource variables honoured. An exporter that cannot be built (no
// http URI, https, protocol http/protobuf, any compression) is reported on
// standard error as "tamzel: failed to create OTLP exporter: ..." and leaves
// console output only; that is not a failure.
void init_tracing(std::string_view default_service_name);

// Flushes and stops span export when it was set up, waiting at most 5 s;
// otherwise does nothing. Never fails; a second call finds nothing to do.
// Console output goes on; spans are no longer exported.
void shutdown_tracing();

// The W3C trace parent ("00-<trace id>-<span id>-<flags>", flags "01" when
// sampled, else "00") of the calling thread's current span: the innermost
// entered span that the filter enabled. Absent outside every such span and
// without span export.
std::optional<std::string> current_trace_parent();

}  // namespace tamzel::runtime::trace_context
