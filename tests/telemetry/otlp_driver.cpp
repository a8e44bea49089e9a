// Runs the telemetry set-up with span export in a process of its own, so
// that the tests can give it any environment. It creates a span "root" with
// a child "child" (an event inside), prints the trace parent taken in the
// child as "trace_parent=<text>" or "trace_parent=none", and with the
// argument "shutdown" calls shutdown_tracing twice before it exits.
#include <cstdio>
#include <string_view>

#include "core/log/log.hpp"
#include "runtime/telemetry/trace_context.hpp"

int main(int argc, char** argv) {
  using tamzel::log::Level;
  namespace trace_context = tamzel::runtime::trace_context;
  const bool shutdown = argc > 1 && std::string_view(argv[1]) == "shutdown";

  trace_context::init_tracing("tamzel-driver");
  {
    tamzel::log::Span root = TZ_SPAN(Level::Info, "driver", "root", {"run", "driver"});
    auto entered = root.enter();
    tamzel::log::Span child = TZ_SPAN(Level::Info, "driver", "child");
    auto entered_child = child.enter();
    TZ_EVENT(Level::Info, "driver", "inside");
    const auto trace_parent = trace_context::current_trace_parent();
    std::printf("trace_parent=%s\n", trace_parent ? trace_parent->c_str() : "none");
    std::fflush(stdout);
  }
  if (shutdown) {
    trace_context::shutdown_tracing();
    trace_context::shutdown_tracing();
  }
  return 0;
}
