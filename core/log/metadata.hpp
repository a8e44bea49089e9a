#pragma once
// What is known about an event or a span where it is written down in the
// code: its kind, level, target and (for spans) name. Each call site keeps one
// constant Metadata, so filters can decide per call site once and cache it.
#include <cstdint>
#include <string_view>

#include "core/log/level.hpp"

namespace tamzel::log {

enum class Kind : std::uint8_t { Event, Span };

struct Metadata {
  Kind kind;
  Level level;
  // The emitting module's path, e.g. "tamzel_runtime::worker".
  std::string_view target;
  // The span's name; empty for events, whose message is given per call.
  std::string_view name;
};

// A filter's answer for a call site, before any field or span is known:
// never enabled, enabled only in some spans or with some fields, or always.
enum class Interest : std::uint8_t { Never, Sometimes, Always };

}  // namespace tamzel::log
