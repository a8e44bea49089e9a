/*
 * Converts log field values into OTLP AnyValue messages and merges them into attribute lists by
 * key. upsert_attribute scans for the key before applying the limit, so updating a key already
 * present succeeds even when the list is full.
 */
#include "runtime/telemetry/otlp_values.hpp"

#include <cmath>
#include <charconv>
#include <limits>
#include <string>

#include "core/base/overloaded.hpp"
#include "core/text/float_format.hpp"
#include "core/text/utf8.hpp"

namespace tamzel::runtime::trace_context {

namespace {

// The double nearest to the f32's shortest digits, not its widened binary
// value (which would show 0.1f as 0.10000000149011612).
double f32_as_double(float v) {
  // NaN and infinities have no plain digits to reparse, so they are widened directly.
  if (!std::isfinite(v)) return static_cast<double>(v);
  const std::string digits = text::format_plain(v);
  double out = static_cast<double>(v);
  // out starts as the widened value, and from_chars leaves it unchanged on failure, so that value
  // is the fallback.
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

}  // namespace

void set_any_value(otlp_common::AnyValue& out, const log::Value& value) {
  std::visit(Overloaded{
                 [&](const std::string& s) { out.set_string_value(text::to_valid_utf8(s)); },
                 [&](const log::Debug& d) { out.set_string_value(text::to_valid_utf8(d.text)); },
                 [&](std::int64_t v) { out.set_int_value(v); },
                 [&](std::uint64_t v) {
                   // Values up to 2^63 - 1 fit int_value; 2^63 becomes the string
                   // "9223372036854775808".
                   if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                     out.set_int_value(static_cast<std::int64_t>(v));
                   } else {
                     out.set_string_value(std::to_string(v));
                   }
                 },
                 [&](double v) { out.set_double_value(v); },
                 [&](float v) { out.set_double_value(f32_as_double(v)); },
                 [&](bool v) { out.set_bool_value(v); },
             },
             value.get());
}

bool upsert_attribute(OtlpAttributes& attributes, std::string_view key, const log::Value& value,
                      std::size_t limit) {
  for (otlp_common::KeyValue& kv : attributes) {
    if (kv.key() == key) {
      set_any_value(*kv.mutable_value(), value);
      return true;
    }
  }
  // Reached only for a new key; with limit 0 every new key is dropped.
  if (static_cast<std::size_t>(attributes.size()) >= limit) return false;
  otlp_common::KeyValue* kv = attributes.Add();
  kv->set_key(text::to_valid_utf8(key));
  set_any_value(*kv->mutable_value(), value);
  return true;
}

}  // namespace tamzel::runtime::trace_context
