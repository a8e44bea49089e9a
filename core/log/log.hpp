#pragma once
// The one header code includes to log.
//
//   TZ_EVENT(tamzel::log::Level::Info, "tamzel_runtime::worker", "task completed",
//            {"instance_id", instance_id}, {"attempt", attempt});
//
//   tamzel::log::Span span = TZ_SPAN(tamzel::log::Level::Info, "tamzel_runtime::worker", "task",
//                                    {"worker_id", worker_id}, {"task_id", task_id.to_hex()});
//   {
//     auto entered = span.enter();
//     ...  // events here are inside "task"
//   }
//
// Level, target and span name must be constants (each call site caches the
// filter's decision for them). The message and the field values are only
// evaluated when the event is enabled, so a disabled event costs a load and
// a compare. Field values: texts, integers, floats, booleans, and
// tamzel::log::Debug{...} for pre-rendered debug forms. Logging never
// throws: a failure while building or writing an event loses that event.
//
// TZ_SPAN's parent is the calling thread's current span; TZ_SPAN_IN takes the
// parent explicitly (an empty Span makes a root span).
#include "core/log/callsite.hpp"
#include "core/log/emit.hpp"
#include "core/log/level.hpp"
#include "core/log/metadata.hpp"
#include "core/log/span.hpp"
#include "core/log/value.hpp"

#define TZ_EVENT(tz_level_, tz_target_, tz_message_, ...)                                   \
  do {                                                                                     \
    static constexpr ::tamzel::log::Metadata tz_log_meta_{::tamzel::log::Kind::Event,      \
                                                          (tz_level_), (tz_target_), {}};  \
    static constinit ::tamzel::log::Callsite tz_log_callsite_{tz_log_meta_};               \
    if (tz_log_callsite_.event_enabled()) {                                                \
      try {                                                                                \
        ::tamzel::log::detail::emit_event(tz_log_callsite_, (tz_message_), {__VA_ARGS__}); \
      } catch (...) {                                                                      \
      }                                                                                    \
    }                                                                                      \
  } while (false)

#define TZ_LOG_SPAN_IMPL_(tz_create_, tz_parent_args_, tz_level_, tz_target_, tz_name_, ...) \
  ([&]() -> ::tamzel::log::Span {                                                            \
    static constexpr ::tamzel::log::Metadata tz_log_meta_{                                   \
        ::tamzel::log::Kind::Span, (tz_level_), (tz_target_), (tz_name_)};                   \
    static constinit ::tamzel::log::Callsite tz_log_callsite_{tz_log_meta_};                 \
    if (!::tamzel::log::detail::level_may_pass(tz_log_meta_.level) ||                        \
        tz_log_callsite_.interest() == ::tamzel::log::Interest::Never) {                     \
      return {};                                                                             \
    }                                                                                        \
    try {                                                                                    \
      return ::tamzel::log::detail::tz_create_(tz_log_callsite_ tz_parent_args_,             \
                                               {__VA_ARGS__});                               \
    } catch (...) {                                                                          \
      return {};                                                                             \
    }                                                                                        \
  }())

#define TZ_SPAN(tz_level_, tz_target_, tz_name_, ...) \
  TZ_LOG_SPAN_IMPL_(new_span, , tz_level_, tz_target_, tz_name_, __VA_ARGS__)
#define TZ_SPAN_IN(tz_parent_, tz_level_, tz_target_, tz_name_, ...)                      \
  TZ_LOG_SPAN_IMPL_(new_span_in, TZ_LOG_COMMA_(tz_parent_), tz_level_, tz_target_, tz_name_, \
                    __VA_ARGS__)
#define TZ_LOG_COMMA_(x) , x
