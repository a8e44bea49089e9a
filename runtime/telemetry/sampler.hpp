#pragma once
// Which spans are sampled (exported). The default follows the parent and
// samples every root: parent-based, always on.
#include <optional>

#include "runtime/telemetry/env.hpp"
#include "runtime/telemetry/span_context.hpp"

namespace tamzel::runtime::trace_context {

class Sampler {
 public:
  enum class Root { AlwaysOn, AlwaysOff, TraceIdRatio };

  Sampler() = default;
  Sampler(bool parent_based, Root root, double ratio = 1.0)
      : parent_based_(parent_based), root_(root), ratio_(ratio) {}

  // OTEL_TRACES_SAMPLER: always_on, always_off, traceidratio,
  // parentbased_always_on, parentbased_always_off, parentbased_traceidratio;
  // any other value (or none) gives the default. OTEL_TRACES_SAMPLER_ARG is
  // the ratio of the two ratio samplers: a number in [0, 1], else 1.
  static Sampler from_env(const EnvReader& env);

  // A parent-based sampler follows a valid parent's sampled flag, local or
  // remote; without one, and for the other samplers always, the root rule
  // decides. The ratio rule keeps a trace when the top 63 bits of its last 8
  // id bytes fall below ratio * 2^63, so all spans of a trace agree.
  bool should_sample(const std::optional<SpanContext>& parent, const TraceId& trace_id) const;

 private:
  bool parent_based_ = true;
  Root root_ = Root::AlwaysOn;
  double ratio_ = 1.0;
};

}  // namespace tamzel::runtime::trace_context
