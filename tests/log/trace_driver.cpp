// Exercises the one-time telemetry set-up in a process of its own, so that
// the tests can run it under a controlled environment and read what it
// prints. Modes:
//   (none)        emits one event per level and target in a span, before the
//                 set-up (from four threads at once), after it, after a
//                 second set-up under a changed environment, and after two
//                 shutdowns followed by one more set-up
//   preinstalled  installs a subscriber first, then reports the outcome of
//                 two set-up calls on standard output
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/log/log.hpp"
#include "core/log/subscriber.hpp"
#include "runtime/telemetry/trace_context.hpp"

namespace {

using tamzel::log::Level;
namespace trace_context = tamzel::runtime::trace_context;

void emit_all(std::string_view phase) {
  tamzel::log::Span span = TZ_SPAN(Level::Info, "driver", "driver_span", {"phase", phase});
  auto entered = span.enter();
  TZ_EVENT(Level::Trace, "driver", "event", {"phase", phase});
  TZ_EVENT(Level::Debug, "driver", "event", {"phase", phase});
  TZ_EVENT(Level::Info, "driver", "event", {"phase", phase});
  TZ_EVENT(Level::Warn, "driver", "event", {"phase", phase});
  TZ_EVENT(Level::Error, "driver", "event", {"phase", phase});
  TZ_EVENT(Level::Trace, "other", "event", {"phase", phase});
  TZ_EVENT(Level::Debug, "other", "event", {"phase", phase});
  TZ_EVENT(Level::Info, "other", "event", {"phase", phase});
  TZ_EVENT(Level::Warn, "other", "event", {"phase", phase});
  TZ_EVENT(Level::Error, "other", "event", {"phase", phase});
}

void report_init(int attempt) {
  try {
    trace_context::init_tracing("tamzel-driver");
    std::printf("init %d: ok\n", attempt);
  } catch (const std::runtime_error& e) {
    std::printf("init %d: %s\n", attempt, e.what());
  }
}

// Flips every input of the set-up, so a second set-up that read them again
// would print differently.
void change_environment() {
  setenv("TAMZEL_LOG", "trace", 1);
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color && *no_color) {
    unsetenv("NO_COLOR");
  } else {
    setenv("NO_COLOR", "1", 1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "preinstalled") {
    (void)tamzel::log::install_global(std::make_unique<tamzel::log::Subscriber>(
        tamzel::log::Filter(), std::vector<std::unique_ptr<tamzel::log::Layer>>{}));
    report_init(1);
    report_init(2);
    return 0;
  }

  emit_all("before");
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([] { trace_context::init_tracing("tamzel-driver"); });
  for (auto& c : callers) c.join();
  emit_all("first");

  change_environment();
  trace_context::init_tracing("tamzel-driver");
  emit_all("second");

  trace_context::shutdown_tracing();
  trace_context::shutdown_tracing();
  trace_context::init_tracing("tamzel-driver");
  emit_all("third");
  return trace_context::current_trace_parent() ? 1 : 0;
}
