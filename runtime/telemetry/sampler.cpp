/*
 * Chooses a sampler from OTEL_TRACES_SAMPLER and its argument, then decides per span, letting a
 * valid parent's flag win when parent-based.
 */
#include "runtime/telemetry/sampler.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace tamzel::runtime::trace_context {

namespace {

double ratio_from(const std::optional<std::string>& arg) {
  if (!arg) return 1.0;
  double value = 0;
  const char* end = arg->data() + arg->size();
  const auto [ptr, ec] = std::from_chars(arg->data(), end, value);
  // Trailing text fails because ptr stops short of end, so "0.25x" gives 1.0 while "0.25" gives
  // 0.25; the negated range test also rejects NaN.
  if (arg->empty() || ec != std::errc() || ptr != end || !(value >= 0.0 && value <= 1.0)) return 1.0;
  return value;
}

}  // namespace

Sampler Sampler::from_env(const EnvReader& env) {
  const std::optional<std::string> name = env("OTEL_TRACES_SAMPLER");
  if (!name) return {};
  const std::string_view n = *name;
  if (n == "always_on") return {false, Root::AlwaysOn};
  if (n == "always_off") return {false, Root::AlwaysOff};
  if (n == "traceidratio") return {false, Root::TraceIdRatio, ratio_from(env("OTEL_TRACES_SAMPLER_ARG"))};
  if (n == "parentbased_always_on") return {true, Root::AlwaysOn};
  if (n == "parentbased_always_off") return {true, Root::AlwaysOff};
  if (n == "parentbased_traceidratio") return {true, Root::TraceIdRatio, ratio_from(env("OTEL_TRACES_SAMPLER_ARG"))};
  return {};
}

bool Sampler::should_sample(const std::optional<SpanContext>& parent, const TraceId& trace_id) const {
  if (parent_based_ && parent && parent->is_valid()) return parent->sampled;
  switch (root_) {
    case Root::AlwaysOn:
      return true;
    case Root::AlwaysOff:
      return false;
    case Root::TraceIdRatio: {
      if (ratio_ >= 1.0) return true;
      std::uint64_t low = 0;
      // Reads bytes 8 to 15 as a big-endian 64-bit number.
      for (std::size_t i = 8; i < 16; ++i) low = (low << 8) | trace_id[i];
      const auto bound = static_cast<std::uint64_t>(std::ldexp(ratio_, 63));
      // Shifting leaves 63 bits below 2^63; ratio 0.5 gives bound 2^62, keeping traces whose byte
      // 8 is below 0x80.
      return (low >> 1) < bound;
    }
  }
  // Reached only when root_ holds no named enumerator.
  return true;
}

}  // namespace tamzel::runtime::trace_context
