#pragma once
// Sends batches to an OTLP collector's trace service over a plain-text gRPC
// channel. The channel is made at the first export, not before, so building
// the exporter neither waits for nor fails on an unreachable collector.
#include <memory>
#include <mutex>

#include "runtime/telemetry/exporter_config.hpp"
#include "runtime/telemetry/proto/resource.pb.h"
#include "runtime/telemetry/span_exporter.hpp"
#include "runtime/telemetry/span_limits.hpp"

namespace tamzel::runtime::trace_context {

class OtlpGrpcExporter : public SpanExporter {
 public:
  // `limits` bound the attributes each span and event carries on the wire.
  OtlpGrpcExporter(ExporterConfig config, opentelemetry::proto::resource::v1::Resource resource,
                   SpanLimits limits);
  ~OtlpGrpcExporter() override;

  // One request: the resource once, then one ScopeSpans per instrumentation
  // scope, in the order the scopes first appear in the batch. The call's
  // deadline is the shorter of `timeout` and the exporter's own.
  void export_batch(SpanBatch batch, Duration timeout, std::function<void()> done) override;

 private:
  struct Stub;
  Stub& stub();

  const ExporterConfig config_;
  const opentelemetry::proto::resource::v1::Resource resource_;
  const SpanLimits limits_;
  std::mutex mu_;
  std::unique_ptr<Stub> stub_;
};

}  // namespace tamzel::runtime::trace_context
