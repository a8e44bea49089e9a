#include "runtime/telemetry/trace_context.hpp"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/base/result.hpp"
#include "core/base/try.hpp"
#include "core/log/console.hpp"
#include "core/log/filter.hpp"
#include "core/log/subscriber.hpp"
#include "runtime/telemetry/bridge_layer.hpp"
#include "runtime/telemetry/env.hpp"
#include "runtime/telemetry/otlp_provider.hpp"
#include "runtime/telemetry/tracer_provider.hpp"

namespace tamzel::runtime::trace_context {

namespace {

constexpr const char* kFilterVariable = "TAMZEL_LOG";
constexpr std::string_view kFallbackFilter = "info";
constexpr Duration kShutdownWait = Duration::from_secs(5);
constexpr std::string_view kTracerName = "tamzel";

// The one-time flag. Done and failed are final; callers that arrive while
// the set-up runs wait for its outcome.
enum class InitState { NotRun, Running, Done, Failed };

struct InitFlag {
  std::mutex mu;
  std::condition_variable changed;
  InitState state = InitState::NotRun;
  std::string failure;
};

// Process-wide and never destroyed: a late call during interpreter shutdown
// must not find them gone.
InitFlag& init_flag() {
  static InitFlag* flag = new InitFlag();
  return *flag;
}

struct ProviderSlot {
  std::mutex mu;
  std::shared_ptr<TracerProvider> provider;
};

ProviderSlot& provider_slot() {
  static ProviderSlot* slot = new ProviderSlot();
  return *slot;
}

// Step 1. An invalid piece drops the whole value without a word: the
// fallback is what a user who made a typo most plausibly wants.
log::Filter filter_from_env() {
  const std::optional<std::string> value = process_env_text(kFilterVariable);
  if (value) {
    auto parsed = log::Filter::parse(*value);
    if (parsed) return std::move(parsed).value();
  }
  return std::move(log::Filter::parse(kFallbackFilter)).value();
}

// Step 2. Colour is written whether or not standard output is a terminal.
bool colour_from_env() {
  const std::optional<std::string> value = process_env_text("NO_COLOR");
  return !(value && !value->empty());
}

struct SpanExport {
  std::unique_ptr<log::Layer> bridge;
  std::shared_ptr<TracerProvider> provider;
};

// Span export to `endpoint` over OTLP/gRPC: the provider and the bridge
// layer that feeds it. An exporter that cannot be built is reported on
// standard error and leaves console output only (none); a processor thread
// that cannot start fails the set-up.
Result<std::optional<SpanExport>, std::string> build_span_export(std::string_view endpoint,
                                                                 std::string_view default_service_name) {
  const std::string service_name =
      process_env_text("OTEL_SERVICE_NAME").value_or(std::string(default_service_name));
  auto provider = build_otlp_provider(endpoint, service_name, process_env_text);
  if (!provider) {
    const ProviderBuildError& error = provider.error();
    if (error.kind == ProviderBuildError::Kind::Processor) return Err(error.text);
    std::fprintf(stderr, "tamzel: failed to create OTLP exporter: %s\n", error.text.c_str());
    std::fflush(stderr);
    return std::optional<SpanExport>();
  }
  std::shared_ptr<OtlpTracerProvider> shared = std::move(provider).value();
  return std::optional<SpanExport>(
      SpanExport{std::make_unique<OtlpBridgeLayer>(shared->tracer(kTracerName)), std::move(shared)});
}

Result<void, std::string> run_setup(std::string_view default_service_name) {
  log::Filter filter = filter_from_env();
  const bool ansi = colour_from_env();

  std::vector<std::unique_ptr<log::Layer>> layers;
  layers.push_back(std::make_unique<log::ConsoleLayer>(ansi));

  // Step 3: any valid text, the empty text included, asks for span export.
  std::shared_ptr<TracerProvider> provider;
  if (const auto endpoint = process_env_text("OTEL_EXPORTER_OTLP_ENDPOINT")) {
    TAMZEL_TRY_ASSIGN(std::optional<SpanExport> exporting, build_span_export(*endpoint, default_service_name));
    if (exporting) {
      layers.push_back(std::move(exporting->bridge));
      provider = std::move(exporting->provider);
    }
  }

  auto installed = log::install_global(std::make_unique<log::Subscriber>(std::move(filter), std::move(layers)));
  if (!installed) {
    // The processor's thread must not linger for a provider nobody can use.
    if (provider) provider->shutdown(Duration());
    return installed;
  }

  if (provider) {
    ProviderSlot& slot = provider_slot();
    std::lock_guard lock(slot.mu);
    slot.provider = std::move(provider);
  }
  return {};
}

}  // namespace

void init_tracing(std::string_view default_service_name) {
  InitFlag& flag = init_flag();
  std::unique_lock lock(flag.mu);
  flag.changed.wait(lock, [&] { return flag.state != InitState::Running; });
  if (flag.state == InitState::Done) return;
  if (flag.state == InitState::Failed) {
    throw std::runtime_error("the one-time tracing set-up failed before and is not retried: " + flag.failure);
  }
  flag.state = InitState::Running;
  lock.unlock();

  Result<void, std::string> outcome = Err(std::string("tracing set-up failed"));
  try {
    outcome = run_setup(default_service_name);
  } catch (const std::exception& e) {
    outcome = Err(std::string("tracing set-up failed: ") + e.what());
  } catch (...) {
  }

  lock.lock();
  flag.state = outcome ? InitState::Done : InitState::Failed;
  if (!outcome) flag.failure = outcome.error();
  flag.changed.notify_all();
  if (!outcome) throw std::runtime_error(flag.failure);
}

void shutdown_tracing() {
  ProviderSlot& slot = provider_slot();
  // Held for the whole flush, so a concurrent second call waits and then
  // finds the slot empty.
  std::lock_guard lock(slot.mu);
  std::shared_ptr<TracerProvider> provider = std::move(slot.provider);
  slot.provider.reset();
  if (provider) provider->shutdown(kShutdownWait);
}

std::optional<std::string> current_trace_parent() {
  // The innermost enabled span entered on this thread: a span the filter
  // rejected was never entered, so its nearest enabled ancestor answers.
  const log::Span current = log::Span::current();
  if (!current) return std::nullopt;
  // Without span export no span carries a span context.
  const std::optional<SpanContext> context = OtlpBridgeLayer::context_of(*current.data());
  if (!context || !context->is_valid()) return std::nullopt;
  return context->trace_parent();
}

}  // namespace tamzel::runtime::trace_context
