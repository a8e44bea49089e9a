#pragma once
// Continuing a trace that another thread or process started: a span created
// under a stored trace parent becomes, in the exported trace, a child of the
// span that text names.
//
//   tamzel::log::Span span = TZ_SPAN_UNDER_TRACE_PARENT(task.trace_parent, Level::Info,
//                                                       "tamzel_runtime::worker", "workflow",
//                                                       {"instance_id", id});
//
// The span is created like TZ_SPAN (its enclosing span on this thread stays
// its parent for the console and the filter); only its exported parent is
// replaced: the span named by the trace parent, or, when the text is absent
// or no valid trace parent, none, so the span starts a trace of its own.
#include <optional>
#include <string>
#include <string_view>

#include "core/log/log.hpp"
#include "runtime/telemetry/span_context.hpp"

namespace tamzel::runtime::trace_context {

// While it lives, the next span that the span export bridge sees created on
// this thread takes `trace_parent` as its exported parent instead of its
// enclosing span. Used by TZ_SPAN_UNDER_TRACE_PARENT; a span the filter
// rejects consumes nothing, and the guard forgets what was not consumed.
class [[nodiscard]] RemoteParentScope {
 public:
  // Takes a stored std::optional<std::string> as well as a plain text; the
  // text is read here and not kept.
  explicit RemoteParentScope(std::optional<std::string_view> trace_parent);
  RemoteParentScope(const RemoteParentScope&) = delete;
  RemoteParentScope& operator=(const RemoteParentScope&) = delete;
  ~RemoteParentScope();

  // The exported parent this thread's next span is to take: set (possibly
  // to none, meaning a new trace) when a guard is waiting. Clears it.
  static std::optional<std::optional<SpanContext>> take();

 private:
  std::optional<std::optional<SpanContext>> previous_;
};

}  // namespace tamzel::runtime::trace_context

#define TZ_SPAN_UNDER_TRACE_PARENT(tz_trace_parent_, tz_level_, tz_target_, tz_name_, ...)  \
  ([&]() -> ::tamzel::log::Span {                                                          \
    const ::tamzel::runtime::trace_context::RemoteParentScope tz_remote_parent_scope_{     \
        (tz_trace_parent_)};                                                               \
    return TZ_SPAN(tz_level_, tz_target_, tz_name_, __VA_ARGS__);                           \
  }())
