#include "runtime/telemetry/bridge_layer.hpp"

#include "core/text/utf8.hpp"
#include "runtime/telemetry/otlp_values.hpp"
#include "runtime/telemetry/remote_parent.hpp"

namespace tamzel::runtime::trace_context {

namespace otlp_trace = opentelemetry::proto::trace::v1;

namespace {

// OTLP times are unsigned nanoseconds since the epoch; instants outside that
// range are pinned to its ends.
std::uint64_t unix_nanos(UtcInstant t) {
  if (t.unix_secs() < 0) return 0;
  constexpr std::uint64_t kMaxSecs = UINT64_MAX / Duration::kNanosPerSec;
  const auto secs = static_cast<std::uint64_t>(t.unix_secs());
  if (secs >= kMaxSecs) return UINT64_MAX;
  return secs * Duration::kNanosPerSec + t.subsec_nanos();
}

// Span flags of the wire format: the W3C trace flags in bits 0-7, then
// "whether the parent is remote is known" and "the parent is remote".
constexpr std::uint32_t kFlagSampled = 0x01;
constexpr std::uint32_t kFlagHasIsRemote = 0x100;
constexpr std::uint32_t kFlagIsRemote = 0x200;

template <std::size_t N>
std::string bytes_of(const std::array<std::uint8_t, N>& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), N);
}

}  // namespace

OtlpBridgeLayer::OtlpBridgeLayer(Tracer tracer) : tracer_(std::move(tracer)) {}

void OtlpBridgeLayer::on_new_span(const log::SpanData& span) {
  // A waiting remote parent replaces the enclosing span as the exported
  // parent, even with a text that names none (then a new trace starts).
  std::optional<SpanContext> parent;
  if (auto remote = RemoteParentScope::take()) {
    parent = *remote;
  } else if (span.parent()) {
    parent = context_of(span.parent()->id());
  }

  SpanContext context;
  context.trace_id = parent ? parent->trace_id : random_trace_id();
  context.span_id = random_span_id();
  const OtlpTracerProvider& provider = *tracer_.provider;
  context.sampled = provider.sampler().should_sample(parent, context.trace_id);

  OpenSpan open{context, std::nullopt};
  if (context.sampled && !provider.is_shut_down()) {
    otlp_trace::Span& out = open.recorded.emplace();
    out.set_trace_id(bytes_of(context.trace_id));
    out.set_span_id(bytes_of(context.span_id));
    if (parent) out.set_parent_span_id(bytes_of(parent->span_id));
    out.set_flags(kFlagSampled | kFlagHasIsRemote | (parent && parent->remote ? kFlagIsRemote : 0));
    out.set_name(text::to_valid_utf8(span.name()));
    out.set_kind(otlp_trace::Span::SPAN_KIND_INTERNAL);
    out.set_start_time_unix_nano(unix_nanos(span.start_time()));
    const std::size_t limit = provider.limits().max_attributes;
    span.for_each_field([&](const log::Field& field) {
      if (!upsert_attribute(*out.mutable_attributes(), field.name, field.value, limit)) {
        out.set_dropped_attributes_count(out.dropped_attributes_count() + 1);
      }
    });
  }
  std::lock_guard lock(mu_);
  open_.insert_or_assign(span.id(), std::move(open));
}

void OtlpBridgeLayer::on_record(const log::SpanData& span, const log::Field& recorded) {
  std::lock_guard lock(mu_);
  const auto it = open_.find(span.id());
  if (it == open_.end() || !it->second.recorded) return;
  otlp_trace::Span& out = *it->second.recorded;
  if (!upsert_attribute(*out.mutable_attributes(), recorded.name, recorded.value,
                        tracer_.provider->limits().max_attributes)) {
    out.set_dropped_attributes_count(out.dropped_attributes_count() + 1);
  }
}

void OtlpBridgeLayer::on_event(const log::Event& event) {
  if (!event.span) return;
  const SpanLimits& limits = tracer_.provider->limits();
  const UtcInstant now = UtcInstant::now();
  std::lock_guard lock(mu_);
  const auto it = open_.find(event.span->id());
  if (it == open_.end() || !it->second.recorded) return;
  otlp_trace::Span& out = *it->second.recorded;
  const std::string message = text::to_valid_utf8(event.message);
  // An ERROR event marks the span as failed, even when the event itself is
  // dropped for the limit.
  if (event.metadata.level == log::Level::Error) {
    out.mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_ERROR);
    out.mutable_status()->set_message(message);
  }
  if (static_cast<std::size_t>(out.events_size()) >= limits.max_events) {
    out.set_dropped_events_count(out.dropped_events_count() + 1);
    return;
  }
  otlp_trace::Span::Event& added = *out.add_events();
  added.set_time_unix_nano(unix_nanos(now));
  added.set_name(message);
  const auto add = [&](std::string_view name, const log::Value& value) {
    if (!upsert_attribute(*added.mutable_attributes(), name, value, limits.max_attributes_per_event)) {
      added.set_dropped_attributes_count(added.dropped_attributes_count() + 1);
    }
  };
  add("level", log::level_name(event.metadata.level));
  add("target", event.metadata.target);
  for (const log::Field& field : event.fields) add(field.name, field.value);
}

void OtlpBridgeLayer::on_close(const log::SpanData& span, UtcInstant end) {
  std::optional<otlp_trace::Span> recorded;
  {
    std::lock_guard lock(mu_);
    const auto it = open_.find(span.id());
    if (it == open_.end()) return;
    recorded = std::move(it->second.recorded);
    open_.erase(it);
  }
  if (!recorded) return;
  recorded->set_end_time_unix_nano(unix_nanos(end));
  tracer_.provider->end_span(FinishedSpan{tracer_.scope, std::move(*recorded)});
}

std::optional<SpanContext> OtlpBridgeLayer::context_of(log::SpanId id) const {
  std::lock_guard lock(mu_);
  const auto it = open_.find(id);
  if (it == open_.end()) return std::nullopt;
  return it->second.context;
}

}  // namespace tamzel::runtime::trace_context
