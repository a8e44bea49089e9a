#pragma once
// Layers see everything the filter enables: new spans, recorded fields,
// entering and leaving, closing, and events. The console writer is one layer;
// a span export bridge is another (it keys its own records by SpanId and
// finds them again through Subscriber::layer<T>()).
//
// Notifications arrive on the thread that caused them, from many threads at
// once; a layer guards its own state. An exception thrown by a layer is
// swallowed: logging never breaks the code that logs.
#include <span>
#include <string_view>

#include "core/log/metadata.hpp"
#include "core/log/span.hpp"
#include "core/log/value.hpp"
#include "core/time/instant.hpp"

namespace tamzel::log {

struct Event {
  const Metadata& metadata;
  std::string_view message;
  std::span<const Field> fields;
  // The current span of the emitting thread (walk parent() outward for the
  // enclosing ones), or null outside every enabled span.
  const SpanData* span;
};

class Layer {
 public:
  virtual ~Layer() = default;

  virtual void on_new_span(const SpanData& /*span*/) {}
  virtual void on_record(const SpanData& /*span*/, const Field& /*recorded*/) {}
  virtual void on_enter(const SpanData& /*span*/) {}
  virtual void on_exit(const SpanData& /*span*/) {}
  // The last handle has gone; `end` is the closing time. The span's parent
  // is still open here.
  virtual void on_close(const SpanData& /*span*/, UtcInstant /*end*/) {}
  virtual void on_event(const Event& /*event*/) {}

  // Around fork(), on the forking thread, for the installed subscriber's
  // layers: a lock that a layer takes while logging must not be held by
  // another thread at the moment of fork(), or the child, where that thread
  // is gone, could never take it. So a layer takes its locks before the fork
  // and releases them after it, in the parent and in the child.
  virtual void before_fork() {}
  virtual void after_fork() {}
};

}  // namespace tamzel::log
