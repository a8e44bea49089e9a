#pragma once
// A recorded span in the OTLP wire form.
#include "runtime/telemetry/proto/trace.pb.h"
#include "runtime/telemetry/span_exporter.hpp"
#include "runtime/telemetry/span_limits.hpp"

namespace tamzel::runtime::trace_context {

// Ids, parent, flags (sampled; whether the parent is remote), name, kind
// internal, times, the fields as attributes and the events (each with its
// level, target and fields as attributes), the error status. Attributes
// past `limits` are dropped and counted; a field given twice keeps its first
// place and its last value.
void write_otlp_span(const FinishedSpan& span, const SpanLimits& limits, opentelemetry::proto::trace::v1::Span& out);

}  // namespace tamzel::runtime::trace_context
