/*
 * Packs an enabled call site's message and fields, together with the thread's current span, into
 * an Event for the installed subscriber.
 */
#include "core/log/emit.hpp"

#include "core/log/layer.hpp"
#include "core/log/span.hpp"
#include "core/log/subscriber.hpp"

namespace tamzel::log::detail {

void emit_event(const Callsite& callsite, std::string_view message,
                std::initializer_list<Field> fields) noexcept {
  const Subscriber* s = installed_subscriber();
  // Without an installed subscriber the event is simply dropped.
  if (!s) return;
  const Event event{callsite.metadata(), message, std::span<const Field>(fields.begin(), fields.size()),
                    current_span_data()};
  s->event(event);
}

}  // namespace tamzel::log::detail
