#pragma once
// Our tracer provider: the sampler, the span limits and the batch processor
// that every tracer it hands out shares, and the shutdown that the set-up's
// provider slot calls.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "runtime/telemetry/batch_span_processor.hpp"
#include "runtime/telemetry/env.hpp"
#include "runtime/telemetry/sampler.hpp"
#include "runtime/telemetry/span_limits.hpp"
#include "runtime/telemetry/tracer_provider.hpp"

namespace tamzel::runtime::trace_context {

class OtlpTracerProvider;

// What the bridge layer holds: the provider (shared, so it outlives the
// provider slot) and the instrumentation scope its spans are reported under.
struct Tracer {
  std::shared_ptr<OtlpTracerProvider> provider;
  std::shared_ptr<const opentelemetry::proto::common::v1::InstrumentationScope> scope;
};

class OtlpTracerProvider : public TracerProvider, public std::enable_shared_from_this<OtlpTracerProvider> {
 public:
  OtlpTracerProvider(Sampler sampler, SpanLimits limits, std::unique_ptr<BatchSpanProcessor> processor);

  // A tracer whose scope has this name and no version.
  Tracer tracer(std::string_view name);

  const Sampler& sampler() const { return sampler_; }
  const SpanLimits& limits() const { return limits_; }

  // Whether sampled spans starting now are recorded for export: until the
  // provider is shut down, and only in the process that built it. Either
  // way spans are still identified, so trace parents keep working.
  //
  // The exporter's gRPC connection and threads do not survive fork(): a
  // child that used them could stall, or steal its parent's connection
  // events. So a child made by fork() exports nothing and says so on
  // standard error, once, when its first span would have been recorded; its
  // console output goes on, and the parent's export is left alone.
  bool records_spans() const;

  // Hands an ended, sampled span to the batch processor.
  void end_span(FinishedSpan span);

  void shutdown(Duration max_wait) noexcept override;

 private:
  const Sampler sampler_;
  const SpanLimits limits_;
  const std::unique_ptr<BatchSpanProcessor> processor_;
  std::atomic<bool> shut_down_{false};
  const int owner_pid_;
  const std::uint64_t fork_generation_;
  // The fork generation whose process last wrote the notice.
  mutable std::atomic<std::uint64_t> fork_noticed_;
};

struct ProviderBuildError {
  enum class Kind {
    // The exporter cannot be built: the set-up goes on with console output.
    Exporter,
    // The processor's thread cannot be started: the set-up fails.
    Processor,
  };
  Kind kind;
  std::string text;
};

// The OTLP/gRPC exporter for `endpoint`, the resource naming `service_name`,
// the sampler and limits and the batch processor, all from the OTEL_*
// variables that `env` gives.
Result<std::shared_ptr<OtlpTracerProvider>, ProviderBuildError> build_otlp_provider(std::string_view endpoint,
                                                                                    std::string_view service_name,
                                                                                    const EnvReader& env);

}  // namespace tamzel::runtime::trace_context
