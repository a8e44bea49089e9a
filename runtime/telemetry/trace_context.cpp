#include "runtime/telemetry/trace_context.hpp"

namespace tamzel::runtime::trace_context {

void init_tracing(std::string_view) {}
void shutdown_tracing() {}

}  // namespace tamzel::runtime::trace_context
