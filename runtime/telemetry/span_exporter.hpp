#pragma once
// The seam between the batch processor and the transport: a batch of ended
// spans goes out, and completion is reported back, possibly on another
// thread, so several exports can be in flight at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/level.hpp"
#include "core/log/value.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "runtime/telemetry/proto/common.pb.h"
#include "runtime/telemetry/span_context.hpp"

namespace tamzel::runtime::trace_context {

// An event recorded inside a sampled span.
struct SpanEvent {
  UtcInstant time;
  std::string message;
  log::Level level = log::Level::Info;
  // The call site's target: a constant of the program.
  std::string_view target;
  std::vector<log::Field> fields;
};

// An ended, sampled span as the bridge recorded it. Plain data: the traced
// thread only copies what it already holds, and the wire form is built on
// the processor's thread when the batch goes out.
struct FinishedSpan {
  // The instrumentation scope of the tracer that made it (shared by every
  // span of that tracer).
  std::shared_ptr<const opentelemetry::proto::common::v1::InstrumentationScope> scope;
  SpanContext context;
  // The exported parent: an enclosing span, or a remote one read from a
  // stored trace parent; none for the root of a trace.
  std::optional<SpanContext> parent;
  std::string name;
  UtcInstant start;
  UtcInstant end;
  // The span's fields in the order they first appeared; a field recorded
  // again kept its place with the new value.
  std::vector<log::Field> fields;
  std::vector<SpanEvent> events;
  // Events past the span's event limit: counted, not kept.
  std::uint32_t dropped_events = 0;
  // Set by an ERROR event inside the span: the span failed, and this is the
  // (last such) event's message.
  std::optional<std::string> error;
};

// A batch as the processor hands it over: the spans stay in the processor's
// queue, valid only while export_batch runs.
using SpanBatch = std::span<const FinishedSpan* const>;

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `batch`, giving up after `timeout`; what is needed of the spans is
  // copied before the call returns. `done` is called exactly once when the
  // export has succeeded or failed, on any thread, possibly before this call
  // returns. Failures are the exporter's business: the spans are dropped. If
  // the call throws, `done` is never called.
  virtual void export_batch(SpanBatch batch, Duration timeout, std::function<void()> done) = 0;
};

}  // namespace tamzel::runtime::trace_context
