#pragma once
// The seam between the batch processor and the transport: a batch of ended
// spans goes out, and completion is reported back, possibly on another
// thread, so several exports can be in flight at once.
#include <functional>
#include <memory>
#include <vector>

#include "core/time/duration.hpp"
#include "runtime/telemetry/proto/common.pb.h"
#include "runtime/telemetry/proto/trace.pb.h"

namespace tamzel::runtime::trace_context {

// An ended, sampled span with the instrumentation scope of the tracer that
// made it (shared by every span of that tracer).
struct FinishedSpan {
  std::shared_ptr<const opentelemetry::proto::common::v1::InstrumentationScope> scope;
  opentelemetry::proto::trace::v1::Span span;
};

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  // Sends `batch`, giving up after `timeout`; `done` is called exactly once
  // when the export has succeeded or failed, on any thread, possibly before
  // this call returns. Failures are the exporter's business: the spans are
  // dropped. If the call throws, `done` is never called.
  virtual void export_batch(std::vector<FinishedSpan> batch, Duration timeout, std::function<void()> done) = 0;
};

}  // namespace tamzel::runtime::trace_context
