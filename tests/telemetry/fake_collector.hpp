#pragma once
// A collector of our own: the OTLP trace service on a loopback port of the
// test process, keeping every span it receives with the resource, scope and
// request metadata it came with.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/telemetry/proto/trace.pb.h"

namespace tamzel::runtime::trace_context::testing {

struct ReceivedSpan {
  opentelemetry::proto::resource::v1::Resource resource;
  opentelemetry::proto::common::v1::InstrumentationScope scope;
  opentelemetry::proto::trace::v1::Span span;
  std::multimap<std::string, std::string> metadata;

  // The value of a string, int, double or bool attribute as text, or none.
  std::optional<std::string> attribute(std::string_view key) const;
  std::optional<std::string> resource_attribute(std::string_view key) const;
};

class FakeCollector {
 public:
  FakeCollector();
  ~FakeCollector();

  std::string endpoint() const;  // "http://127.0.0.1:<port>"
  int port() const;

  std::vector<ReceivedSpan> spans() const;
  // Waits until `done` holds for what has arrived (giving up after a
  // generous while, which only a broken export reaches); what has arrived.
  std::vector<ReceivedSpan> wait_until(const std::function<bool(const std::vector<ReceivedSpan>&)>& done) const;
  // The spans with this attribute value, once those named in `names` are
  // among them: a name listed n times waits for n spans of that name. Other
  // spans may carry the value too; they are returned but never waited for.
  std::vector<ReceivedSpan> wait_for_named(std::string_view key, std::string_view value,
                                           const std::vector<std::string>& names) const;
  void clear();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lowercase hexadecimal of an id's bytes.
std::string hex(const std::string& bytes);

// The "traceparent" text naming a received span as the parent.
std::string trace_parent_of(const ReceivedSpan& s);

// A collector that the process's tracing exports to: set up once, on first
// use, with INFO events and the given service name. Needs the runtime
// library (tamzel_process_collector).
FakeCollector& process_collector(const char* service_name);

}  // namespace tamzel::runtime::trace_context::testing
