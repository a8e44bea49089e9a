#pragma once
#include <initializer_list>
#include <string_view>

#include "core/log/callsite.hpp"
#include "core/log/value.hpp"

namespace tamzel::log::detail {

// Hands an enabled event to the installed subscriber, inside the calling
// thread's current span. Behind TZ_EVENT; call only after the call site's
// enabled check.
void emit_event(const Callsite& callsite, std::string_view message,
                std::initializer_list<Field> fields) noexcept;

}  // namespace tamzel::log::detail
