// The set-up with span export, run in child processes against a fake
// collector in this process: what reaches the collector, what the exporter
// build errors print, and when the exporter connects.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "tests/support/driver_process.hpp"
#include "tests/telemetry/fake_collector.hpp"

namespace tamzel::runtime::trace_context {
namespace {

using testing::FakeCollector;
using testing::ReceivedSpan;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the driver binary named by TAMZEL_OTLP_DRIVER with the given environment; shutdown passes
// the one argument that makes the driver call shutdown_tracing before it exits.
tamzel::testing::DriverRun run_driver(bool shutdown, const Env& env) {
  return tamzel::testing::run_driver(TAMZEL_OTLP_DRIVER, shutdown ? std::vector<std::string>{"shutdown"}
                                                                  : std::vector<std::string>{},
                                     env);
}

// Takes the first line starting with "trace_parent=" and strips that 13-character prefix, mapping
// "none" to nullopt. With no such line it records a non-fatal failure and still returns nullopt,
// so a test expecting nullopt also sees the failure.
std::optional<std::string> printed_trace_parent(const std::string& out) {
  for (const std::string& line : tamzel::testing::lines_of(out)) {
    if (line.starts_with("trace_parent=")) {
      const std::string value = line.substr(13);
      return value == "none" ? std::nullopt : std::optional<std::string>(value);
    }
  }
  ADD_FAILURE() << "no trace parent printed: " << out;
  return std::nullopt;
}

// A set, so duplicate names collapse and order does not count.
std::set<std::string> names_of(const std::vector<ReceivedSpan>& spans) {
  std::set<std::string> names;
  for (const ReceivedSpan& s : spans) names.insert(s.span.name());
  return names;
}

// An hour: nothing leaves on schedule, so whatever the collector holds when
// the driver has exited was sent by shutdown_tracing().
constexpr const char* kNoScheduledExport = "3600000";

// With a one-hour schedule delay, spans reach the collector only through the shutdown flush. The
// resource's service.name follows OTEL_SERVICE_NAME when it is set, even to an empty value, and
// the name given to init_tracing otherwise; an empty general endpoint gives way to the
// traces-specific one.
TEST(OtlpSetup, ShutdownFlushesQueuedSpansUnderTheServiceName) {
  FakeCollector collector;
  struct Case {
    std::string name;
    Env env;
    std::string service_name;
  };
  const Case cases[] = {
      {"endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}}, "tamzel-driver"},
      {"empty service name",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}, {"OTEL_SERVICE_NAME", ""}},
       ""},
      {"service name",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}, {"OTEL_SERVICE_NAME", "billing"}},
       "billing"},
      {"empty endpoint, traces endpoint",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}, {"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", collector.endpoint()}},
       "tamzel-driver"},
  };
  static const std::regex kTraceParent("00-[0-9a-f]{32}-[0-9a-f]{16}-01");
  // Taken by value so that the schedule delay can be appended to this case's environment without
  // touching the array.
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    // One collector serves all the cases, so spans left over from the previous case are dropped
    // first.
    collector.clear();
    c.env.emplace_back("OTEL_BSP_SCHEDULE_DELAY", kNoScheduledExport);
    const auto run = run_driver(true, c.env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto trace_parent = printed_trace_parent(run.out);
    ASSERT_TRUE(trace_parent);
    EXPECT_TRUE(std::regex_match(*trace_parent, kTraceParent)) << *trace_parent;

    const auto spans = collector.spans();
    // Exactly the two driver spans; the event logged inside child is not a span of its own.
    EXPECT_EQ(names_of(spans), (std::set<std::string>{"root", "child"}));
    for (const ReceivedSpan& s : spans) {
      EXPECT_EQ(s.resource_attribute("service.name"), c.service_name);
      EXPECT_EQ(s.scope.name(), "tamzel");
    }
  }
}

// Three ways spans stay in the process: always_off still prints a trace parent, but with flags 00;
// an empty TAMZEL_LOG enables no span, so none is printed; without shutdown the queued spans are
// lost at exit, since the schedule delay keeps them from leaving earlier.
TEST(OtlpSetup, NothingIsExportedWhenSpansAreNotSampledEnabledOrFlushed) {
  FakeCollector collector;
  struct Case {
    std::string name;
    Env env;
    bool shutdown;
    std::string trace_parent_flags;  // "" when none is printed
  };
  const Env base{{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()},
                 {"OTEL_BSP_SCHEDULE_DELAY", kNoScheduledExport}};
  // Each case differs from base by exactly one appended variable.
  const auto with = [&](std::string name, std::string value) {
    Env env = base;
    env.emplace_back(std::move(name), std::move(value));
    return env;
  };
  const Case cases[] = {
      {"sampler always off", with("OTEL_TRACES_SAMPLER", "always_off"), true, "-00"},
      {"filter enables nothing", with("TAMZEL_LOG", ""), true, ""},
      // Queued spans are lost at exit without shutdown_tracing().
      {"no shutdown", base, false, "-01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_driver(c.shutdown, c.env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    const auto trace_parent = printed_trace_parent(run.out);
    // An empty expected flag suffix means no trace parent may be printed at all.
    EXPECT_EQ(trace_parent.has_value(), !c.trace_parent_flags.empty());
    if (trace_parent) {
      EXPECT_TRUE(trace_parent->ends_with(c.trace_parent_flags)) << *trace_parent;
    }
    // The collector is never cleared in this test, so this also confirms no earlier case exported
    // anything.
    EXPECT_EQ(collector.spans().size(), 0u);
  }
}

// Every environment makes building the OTLP exporter fail. The driver must still exit 0, write
// exactly one newline-terminated error line with some reason after the fixed prefix, keep its
// console event output and export nothing.
TEST(OtlpSetup, AnExporterThatCannotBeBuiltLeavesConsoleOutputOnly) {
  FakeCollector collector;
  // The collector's real port, so only the scheme differs from a working endpoint.
  const std::string https = "https://127.0.0.1:" + std::to_string(collector.port());
  struct Case {
    std::string name;
    Env env;
  };
  const Case cases[] = {
      {"empty endpoint", {{"OTEL_EXPORTER_OTLP_ENDPOINT", ""}}},
      {"not a URI", {{"OTEL_EXPORTER_OTLP_ENDPOINT", "localhost:4317"}}},
      {"https", {{"OTEL_EXPORTER_OTLP_ENDPOINT", https}}},
      {"http/protobuf",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}},
      {"compression",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}, {"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}},
      {"traces compression",
       {{"OTEL_EXPORTER_OTLP_ENDPOINT", collector.endpoint()}, {"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "none"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = run_driver(true, c.env);
    EXPECT_EQ(run.exit_code, 0);
    const auto err_lines = tamzel::testing::lines_of(run.err);
    ASSERT_EQ(err_lines.size(), 1u) << run.err;
    EXPECT_TRUE(run.err.ends_with("\n"));
    EXPECT_TRUE(err_lines[0].starts_with("tamzel: failed to create OTLP exporter: ")) << err_lines[0];
    // Longer than the prefix alone, so the line carries a reason after it.
    EXPECT_GT(err_lines[0].size(), std::string_view("tamzel: failed to create OTLP exporter: ").size());
    // Console output goes on; no trace parent without span export.
    EXPECT_NE(run.out.find("inside"), std::string::npos) << run.out;
    EXPECT_EQ(printed_trace_parent(run.out), std::nullopt);
    EXPECT_EQ(collector.spans().size(), 0u);
  }
}

// A TCP listener that never accepts: a connection attempt completes in the
// kernel and waits in its queue, where poll() sees it.
class SilentListener {
 public:
  // Binds loopback port 0 so the kernel picks a free port, which getsockname then reads back into
  // addr; any failing step throws. The backlog of 16 lets a client's connection complete without
  // accept.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("no listener");
    }
    // sin_port is in network byte order, hence ntohs.
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { close(fd_); }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // A zero timeout makes poll return at once; POLLIN on a listening socket means a connection
  // waits in the accept queue.
  bool has_connection_waiting() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Both runs share one listener. The first skips shutdown, so nothing is exported and no connection
// may appear; the second flushes at shutdown and must have connected, which shows that set-up
// alone does not connect.
TEST(OtlpSetup, TheExporterConnectsAtItsFirstExportNotAtSetUp) {
  SilentListener listener;
  const Env env{{"OTEL_EXPORTER_OTLP_ENDPOINT", listener.endpoint()},
                {"OTEL_BSP_SCHEDULE_DELAY", kNoScheduledExport},
                // The export to a collector that never answers gives up,
                // after long enough for the connection to be made even on a
                // loaded machine.
                {"OTEL_EXPORTER_OTLP_TIMEOUT", "2000"}};

  const auto without_export = run_driver(false, env);
  EXPECT_EQ(without_export.exit_code, 0);
  EXPECT_EQ(without_export.err, "");
  EXPECT_TRUE(printed_trace_parent(without_export.out));
  // Checked before the second run, whose connection would make this true anyway.
  EXPECT_FALSE(listener.has_connection_waiting());

  const auto with_export = run_driver(true, env);
  EXPECT_EQ(with_export.exit_code, 0);
  // The export to a listener that never answers times out, yet stderr stays empty and the exit
  // code is 0.
  EXPECT_EQ(with_export.err, "");
  EXPECT_TRUE(listener.has_connection_waiting());
}

}  // namespace
}  // namespace tamzel::runtime::trace_context
