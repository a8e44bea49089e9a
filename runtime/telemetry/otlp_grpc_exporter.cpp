/*
 * Packs each batch into one ExportTraceServiceRequest and sends it with an asynchronous Export on
 * a stub created at first use. Spans are grouped into ScopeSpans by the address of their scope
 * object. A heap-allocated Call holds the context, request, response and done callback. It is
 * released to the completion callback, which takes ownership back, frees it and runs done. The
 * mutex guards only the lazy creation of stub_.
 */
#include "runtime/telemetry/otlp_grpc_exporter.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>

#include "runtime/telemetry/otlp_span.hpp"
#include "runtime/telemetry/proto/trace_service.grpc.pb.h"
#include "runtime/telemetry/wait_time.hpp"

namespace tamzel::runtime::trace_context {

namespace collector = opentelemetry::proto::collector::trace::v1;

struct OtlpGrpcExporter::Stub {
  std::unique_ptr<collector::TraceService::Stub> stub;
};

namespace {

// Everything one call needs alive until its completion callback has run.
struct Call {
  grpc::ClientContext context;
  collector::ExportTraceServiceRequest request;
  collector::ExportTraceServiceResponse response;
  std::function<void()> done;
};

}  // namespace

OtlpGrpcExporter::OtlpGrpcExporter(ExporterConfig config, opentelemetry::proto::resource::v1::Resource resource,
                                   SpanLimits limits)
    : config_(std::move(config)), resource_(std::move(resource)), limits_(limits) {}

OtlpGrpcExporter::~OtlpGrpcExporter() = default;

OtlpGrpcExporter::Stub& OtlpGrpcExporter::stub() {
  std::lock_guard lock(mu_);
  if (!stub_) {
    // Lazy: connecting happens when the first call needs the channel.
    auto channel = grpc::CreateChannel(config_.target, grpc::InsecureChannelCredentials());
    stub_ = std::make_unique<Stub>(Stub{collector::TraceService::NewStub(channel)});
  }
  return *stub_;
}

void OtlpGrpcExporter::export_batch(SpanBatch batch, Duration timeout,
                                    std::function<void()> done) {
  auto call = std::make_unique<Call>();
  auto* resource_spans = call->request.add_resource_spans();
  *resource_spans->mutable_resource() = resource_;
  std::vector<std::pair<const void*, opentelemetry::proto::trace::v1::ScopeSpans*>> scopes;
  for (const FinishedSpan* span : batch) {
    const FinishedSpan& finished = *span;
    // Scopes are told apart by pointer, not content: tracers made by separate tracer() calls have
    // distinct scope objects even under one name. Spans with no scope share the null key and a
    // ScopeSpans without a scope message.
    const void* key = finished.scope.get();
    auto it = std::find_if(scopes.begin(), scopes.end(), [&](const auto& entry) { return entry.first == key; });
    if (it == scopes.end()) {
      auto* scope_spans = resource_spans->add_scope_spans();
      if (finished.scope) *scope_spans->mutable_scope() = *finished.scope;
      scopes.emplace_back(key, scope_spans);
      it = scopes.end() - 1;
    }
    write_otlp_span(finished, limits_, *it->second->add_spans());
  }

  // The deadline takes the shorter limit: a 5 s flush budget against the 10 s default gives 5 s.
  call->context.set_deadline(std::chrono::system_clock::now() + wait_time(std::min(timeout, config_.timeout)));
  for (const auto& [key, value] : config_.headers) call->context.AddMetadata(key, value);
  call->done = std::move(done);

  collector::TraceService::Stub& rpc = *stub().stub;
  // From here the Call belongs to the completion callback, which gRPC runs once for the started
  // call and which frees it.
  Call* raw = call.release();
  // The outcome is not reported anywhere: a collector that is down must not
  // flood the console of the program being traced.
  rpc.async()->Export(&raw->context, &raw->request, &raw->response, [raw](grpc::Status) {
    // done runs whatever the status, so every started export reports its completion, failed ones
    // included.
    std::unique_ptr<Call> owned(raw);
    owned->done();
  });
}

}  // namespace tamzel::runtime::trace_context
