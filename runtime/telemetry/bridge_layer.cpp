#include "runtime/telemetry/bridge_layer.hpp"

#include <mutex>
#include <vector>

#include "runtime/telemetry/remote_parent.hpp"

namespace tamzel::runtime::trace_context {

namespace {

// What the bridge keeps with each span it sees.
struct BridgeSpan final : log::SpanExtension {
  SpanContext context;
  std::optional<SpanContext> parent;
  // Sampled, and the provider recorded spans when this one started.
  bool recorded = false;

  // Events may arrive from every thread the span is entered on.
  std::mutex mu;
  std::vector<SpanEvent> events;
  std::uint32_t dropped_events = 0;
  std::optional<std::string> error;
};

}  // namespace

OtlpBridgeLayer::OtlpBridgeLayer(Tracer tracer) : tracer_(std::move(tracer)) {}

std::optional<SpanContext> OtlpBridgeLayer::context_of(const log::SpanData& span) {
  const BridgeSpan* state = span.extension<BridgeSpan>();
  if (!state) return std::nullopt;
  return state->context;
}

void OtlpBridgeLayer::on_new_span(const log::SpanData& span) {
  auto state = std::make_unique<BridgeSpan>();
  // A waiting remote parent replaces the enclosing span as the exported
  // parent, even with a text that names none (then a new trace starts).
  if (auto remote = RemoteParentScope::take()) {
    state->parent = *remote;
  } else if (span.parent()) {
    state->parent = context_of(*span.parent());
  }
  state->context.trace_id = state->parent ? state->parent->trace_id : random_trace_id();
  state->context.span_id = random_span_id();
  const OtlpTracerProvider& provider = *tracer_.provider;
  state->context.sampled = provider.sampler().should_sample(state->parent, state->context.trace_id);
  state->recorded = state->context.sampled && provider.records_spans();
  span.set_extension(std::move(state));
}

void OtlpBridgeLayer::on_event(const log::Event& event) {
  if (!event.span) return;
  BridgeSpan* state = event.span->extension<BridgeSpan>();
  if (!state || !state->recorded) return;
  const UtcInstant now = UtcInstant::now();
  std::lock_guard lock(state->mu);
  // An ERROR event marks the span as failed, even when the event itself is
  // dropped for the limit.
  if (event.metadata.level == log::Level::Error) state->error = std::string(event.message);
  if (state->events.size() >= tracer_.provider->limits().max_events) {
    ++state->dropped_events;
    return;
  }
  state->events.push_back(SpanEvent{now, std::string(event.message), event.metadata.level, event.metadata.target,
                                    std::vector<log::Field>(event.fields.begin(), event.fields.end())});
}

void OtlpBridgeLayer::on_close(const log::SpanData& span, UtcInstant end) {
  BridgeSpan* state = span.extension<BridgeSpan>();
  if (!state || !state->recorded) return;
  FinishedSpan finished;
  finished.scope = tracer_.scope;
  finished.context = state->context;
  finished.parent = state->parent;
  finished.name = std::string(span.name());
  finished.start = span.start_time();
  finished.end = end;
  finished.fields = span.fields();
  {
    std::lock_guard lock(state->mu);
    finished.events = std::move(state->events);
    finished.dropped_events = state->dropped_events;
    finished.error = std::move(state->error);
  }
  tracer_.provider->end_span(std::move(finished));
}

}  // namespace tamzel::runtime::trace_context
