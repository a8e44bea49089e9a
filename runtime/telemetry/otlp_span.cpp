/*
 * Writes one finished span into an OTLP Span message: ids as raw bytes, flags, names made valid
 * UTF-8, times in nanoseconds, fields and events as attributes, and an error status. Attributes go
 * through upsert_attribute, and each false result adds one to the matching dropped count. Every
 * event in the span is written, and the span's own dropped_events count is copied over.
 */
#include "runtime/telemetry/otlp_span.hpp"

#include "core/text/utf8.hpp"
#include "runtime/telemetry/otlp_values.hpp"

namespace tamzel::runtime::trace_context {

namespace otlp_trace = opentelemetry::proto::trace::v1;

namespace {

// OTLP times are unsigned nanoseconds since the epoch; instants outside that
// range are pinned to its ends.
std::uint64_t unix_nanos(UtcInstant t) {
  if (t.unix_secs() < 0) return 0;
  constexpr std::uint64_t kMaxSecs = UINT64_MAX / Duration::kNanosPerSec;
  const auto secs = static_cast<std::uint64_t>(t.unix_secs());
  // With kNanosPerSec at 10^9, kMaxSecs is 18446744073. At that second, adding up to 999999999
  // nanoseconds can pass 2^64 - 1, so results pin to UINT64_MAX from there on. One second less
  // still fits.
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

void write_otlp_span(const FinishedSpan& span, const SpanLimits& limits, otlp_trace::Span& out) {
  out.set_trace_id(bytes_of(span.context.trace_id));
  out.set_span_id(bytes_of(span.context.span_id));
  if (span.parent) out.set_parent_span_id(bytes_of(span.parent->span_id));
  // The sampled and has-remote bits are always set, so a root span reads as "parent not remote": a
  // remote parent gives 0x301, a local or absent parent 0x101.
  out.set_flags(kFlagSampled | kFlagHasIsRemote | (span.parent && span.parent->remote ? kFlagIsRemote : 0));
  out.set_name(text::to_valid_utf8(span.name));
  out.set_kind(otlp_trace::Span::SPAN_KIND_INTERNAL);
  out.set_start_time_unix_nano(unix_nanos(span.start));
  out.set_end_time_unix_nano(unix_nanos(span.end));
  for (const log::Field& field : span.fields) {
    // A repeated field name overwrites in place and is not counted; only a new name past
    // max_attributes adds to the dropped count.
    if (!upsert_attribute(*out.mutable_attributes(), field.name, field.value, limits.max_attributes)) {
      out.set_dropped_attributes_count(out.dropped_attributes_count() + 1);
    }
  }
  for (const SpanEvent& event : span.events) {
    otlp_trace::Span::Event& added = *out.add_events();
    added.set_time_unix_nano(unix_nanos(event.time));
    added.set_name(text::to_valid_utf8(event.message));
    const auto add = [&](std::string_view name, const log::Value& value) {
      if (!upsert_attribute(*added.mutable_attributes(), name, value, limits.max_attributes_per_event)) {
        added.set_dropped_attributes_count(added.dropped_attributes_count() + 1);
      }
    };
    // level and target go in before the event's fields, so they take two of
    // max_attributes_per_event first, and a field named "level" or "target" overwrites them.
    add("level", log::level_name(event.level));
    add("target", event.target);
    for (const log::Field& field : event.fields) add(field.name, field.value);
  }
  out.set_dropped_events_count(span.dropped_events);
  // Without an error the status is left unset.
  if (span.error) {
    out.mutable_status()->set_code(otlp_trace::Status::STATUS_CODE_ERROR);
    out.mutable_status()->set_message(text::to_valid_utf8(*span.error));
  }
}

}  // namespace tamzel::runtime::trace_context
