#pragma once
// The layer that turns the logging facility's spans into exported spans.
// Every span the filter enables gets a span context here when it is created
// (16-byte trace id inherited from the exported parent or freshly drawn,
// 8-byte random span id, the sampler's decision); sampled spans are recorded
// with their fields as attributes and the events inside them, and handed to
// the provider's batch processor when they close.
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/log/layer.hpp"
#include "runtime/telemetry/otlp_provider.hpp"
#include "runtime/telemetry/span_context.hpp"

namespace tamzel::runtime::trace_context {

class OtlpBridgeLayer : public log::Layer {
 public:
  explicit OtlpBridgeLayer(Tracer tracer);

  void on_new_span(const log::SpanData& span) override;
  void on_record(const log::SpanData& span, const log::Field& recorded) override;
  void on_event(const log::Event& event) override;
  void on_close(const log::SpanData& span, UtcInstant end) override;

  // The span context of an open span, or none for a span this layer never
  // saw (or could not identify).
  std::optional<SpanContext> context_of(log::SpanId id) const;

 private:
  struct OpenSpan {
    SpanContext context;
    // Present while the span is recorded: sampled, and the provider not shut
    // down when it started.
    std::optional<opentelemetry::proto::trace::v1::Span> recorded;
  };

  const Tracer tracer_;
  mutable std::mutex mu_;
  std::unordered_map<log::SpanId, OpenSpan> open_;
};

}  // namespace tamzel::runtime::trace_context
