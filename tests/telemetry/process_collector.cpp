#include <cstdlib>

#include "runtime/telemetry/trace_context.hpp"
#include "tests/telemetry/fake_collector.hpp"

namespace tamzel::runtime::trace_context::testing {

FakeCollector& process_collector(const char* service_name) {
  // Never destroyed: the exporter may still send to it while the process
  // exits.
  static FakeCollector* c = [service_name] {
    auto* fake = new FakeCollector();
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT", fake->endpoint().c_str(), 1);
    setenv("OTEL_BSP_SCHEDULE_DELAY", "10", 1);
    setenv("TAMZEL_LOG", "info", 1);
    setenv("NO_COLOR", "1", 1);
    unsetenv("OTEL_TRACES_SAMPLER");
    init_tracing(service_name);
    return fake;
  }();
  return *c;
}

}  // namespace tamzel::runtime::trace_context::testing
