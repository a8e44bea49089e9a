#pragma once
// The layer that turns the logging facility's spans into exported spans.
// Every span the filter enables gets a span context here when it is created
// (16-byte trace id inherited from the exported parent or freshly drawn,
// 8-byte random span id, the sampler's decision), kept with the span itself.
// Sampled spans collect the events inside them and, when they close, go with
// their fields to the provider's batch processor. Spans that are not sampled
// cost their ids and the sampler's decision, nothing more.
#include <optional>

#include "core/log/layer.hpp"
#include "runtime/telemetry/otlp_provider.hpp"
#include "runtime/telemetry/span_context.hpp"

namespace tamzel::runtime::trace_context {

class OtlpBridgeLayer : public log::Layer {
 public:
  explicit OtlpBridgeLayer(Tracer tracer);

  void on_new_span(const log::SpanData& span) override;
  void on_event(const log::Event& event) override;
  void on_close(const log::SpanData& span, UtcInstant end) override;

  // The span context this layer gave `span`, or none for a span it never
  // saw.
  static std::optional<SpanContext> context_of(const log::SpanData& span);

 private:
  const Tracer tracer_;
};

}  // namespace tamzel::runtime::trace_context
