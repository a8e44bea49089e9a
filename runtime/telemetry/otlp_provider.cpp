/*
 * Implements the provider that all tracers share, and builds it from the environment.
 * build_otlp_provider reads the exporter configuration first, so a bad endpoint ends the build
 * before the processor's thread is started. The exporter is handed to the batch processor, and the
 * processor to the provider. records_spans turns recording off for good once shut_down_ is set,
 * and also in any process whose fork generation differs from the one captured at construction.
 */
#include "runtime/telemetry/otlp_provider.hpp"

#include <unistd.h>

#include <cstdio>

#include "core/base/fork_generation.hpp"
#include "runtime/telemetry/exporter_config.hpp"
#include "runtime/telemetry/otlp_grpc_exporter.hpp"
#include "runtime/telemetry/resource.hpp"

namespace tamzel::runtime::trace_context {

OtlpTracerProvider::OtlpTracerProvider(Sampler sampler, SpanLimits limits,
                                       std::unique_ptr<BatchSpanProcessor> processor)
    : sampler_(sampler),
      limits_(limits),
      processor_(std::move(processor)),
      owner_pid_(getpid()),
      fork_generation_(fork_generation()),
      fork_noticed_(fork_generation_) {}

bool OtlpTracerProvider::records_spans() const {
  // Acquire pairs with the acq_rel exchange in shutdown.
  if (shut_down_.load(std::memory_order_acquire)) return false;
  const std::uint64_t generation = fork_generation();
  // Equal generations mean this is the building process.
  if (generation == fork_generation_) return true;
  // The exchange makes the notice print once per generation: the first caller in a forked process
  // swaps in its generation and prints, and later callers get that same value back. A process of
  // another generation finds a different value and prints its own notice.
  if (fork_noticed_.exchange(generation, std::memory_order_relaxed) != generation) {
    std::fprintf(stderr,
                 "tamzel: span export is off in process %d, forked from process %d after init_tracing(): "
                 "the OTLP exporter does not survive fork(); console output goes on\n",
                 static_cast<int>(getpid()), owner_pid_);
    std::fflush(stderr);
  }
  return false;
}

Tracer OtlpTracerProvider::tracer(std::string_view name) {
  auto scope = std::make_shared<opentelemetry::proto::common::v1::InstrumentationScope>();
  scope->set_name(std::string(name));
  // shared_from_this needs the provider owned by a shared_ptr, as build_otlp_provider makes it.
  // Each call builds a fresh scope object, so the exporter groups spans from separate calls apart.
  return Tracer{shared_from_this(), std::move(scope)};
}

void OtlpTracerProvider::end_span(FinishedSpan span) { processor_->on_end(std::move(span)); }

void OtlpTracerProvider::shutdown(Duration max_wait) noexcept {
  // Only the first call reaches the processor; later calls return at once.
  if (shut_down_.exchange(true, std::memory_order_acq_rel)) return;
  processor_->shutdown(max_wait);
}

Result<std::shared_ptr<OtlpTracerProvider>, ProviderBuildError> build_otlp_provider(std::string_view endpoint,
                                                                                    std::string_view service_name,
                                                                                    const EnvReader& env) {
  auto config = ExporterConfig::from_env(endpoint, env);
  if (!config) return Err(ProviderBuildError{ProviderBuildError::Kind::Exporter, std::move(config).error()});
  const SpanLimits limits = SpanLimits::from_env(env);
  auto exporter =
      std::make_shared<OtlpGrpcExporter>(std::move(config).value(), build_resource(service_name, env), limits);
  auto processor = BatchSpanProcessor::start(std::move(exporter), BatchSettings::from_env(env));
  if (!processor) return Err(ProviderBuildError{ProviderBuildError::Kind::Processor, std::move(processor).error()});
  return std::make_shared<OtlpTracerProvider>(Sampler::from_env(env), limits, std::move(processor).value());
}

}  // namespace tamzel::runtime::trace_context
