/*
 * Keeps a per-thread pending exported parent that RemoteParentScope sets, restores on destruction
 * and take() consumes.
 */
#include "runtime/telemetry/remote_parent.hpp"

namespace tamzel::runtime::trace_context {

namespace {
// Outer optional: whether a parent is pending; inner: that parent, or none for a new trace.
thread_local std::optional<std::optional<SpanContext>> t_pending;
}  // namespace

RemoteParentScope::RemoteParentScope(std::optional<std::string_view> trace_parent) : previous_(t_pending) {
  t_pending.emplace(trace_parent ? parse_trace_parent(*trace_parent) : std::nullopt);
}

RemoteParentScope::~RemoteParentScope() { t_pending = previous_; }

std::optional<std::optional<SpanContext>> RemoteParentScope::take() {
  auto pending = t_pending;
  t_pending.reset();
  return pending;
}

}  // namespace tamzel::runtime::trace_context
