#pragma once
// The identity of an exported span as W3C Trace Context knows it, and its
// text form, the trace parent "00-<trace id>-<span id>-<flags>".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tamzel::runtime::trace_context {

using TraceId = std::array<std::uint8_t, 16>;
using OtelSpanId = std::array<std::uint8_t, 8>;

struct SpanContext {
  TraceId trace_id{};
  OtelSpanId span_id{};
  bool sampled = false;
  // Read from a stored trace parent rather than made in this process.
  bool remote = false;

  // Valid when neither id is all zeros.
  bool is_valid() const;

  // "00-" + 32 hex + "-" + 16 hex + "-" + "01" or "00", lowercase.
  std::string trace_parent() const;

  friend bool operator==(const SpanContext&, const SpanContext&) = default;
};

// Reads a trace parent the way a W3C propagator does: version "00" takes
// exactly 55 characters; a later version (but not "ff") may carry more after
// a further "-"; ids and flags are lowercase hexadecimal and neither id may
// be all zeros. Anything else gives none. The result is remote.
std::optional<SpanContext> parse_trace_parent(std::string_view text);

// Fresh random ids, never all zeros.
TraceId random_trace_id();
OtelSpanId random_span_id();

}  // namespace tamzel::runtime::trace_context
