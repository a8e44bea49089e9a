/*
 * Runs an in-process gRPC OTLP trace service on a loopback port the OS picks, and records each
 * exported span, flattened out of its resource and scope batches, together with the request's
 * client metadata. Export appends under a mutex and wakes waiters through a condition variable.
 * spans, wait_until and wait_for_named read the same vector under that mutex and return copies.
 * The server is built and started in the constructor before the port is read, and the destructor
 * shuts it down while Impl, which is also the registered service, still exists.
 */
#include "tests/telemetry/fake_collector.hpp"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "runtime/telemetry/proto/trace_service.grpc.pb.h"

namespace tamzel::runtime::trace_context::testing {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;

namespace {

// Renders the first attribute with this key as text: ints in decimal, bools as true/false, doubles
// with 17 significant digits so the value round-trips (0.1 gives 0.10000000000000001), any other
// kind as "?". A missing key gives nullopt, so callers can tell absence from an empty string.
std::optional<std::string> value_text(const google::protobuf::RepeatedPtrField<common::KeyValue>& attributes,
                                      std::string_view key) {
  for (const auto& kv : attributes) {
    if (kv.key() != key) continue;
    const common::AnyValue& v = kv.value();
    switch (v.value_case()) {
      case common::AnyValue::kStringValue:
        return v.string_value();
      case common::AnyValue::kIntValue:
        return std::to_string(v.int_value());
      case common::AnyValue::kBoolValue:
        return v.bool_value() ? "true" : "false";
      case common::AnyValue::kDoubleValue: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", v.double_value());
        return buf;
      }
      default:
        return "?";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ReceivedSpan::attribute(std::string_view key) const {
  return value_text(span.attributes(), key);
}
std::optional<std::string> ReceivedSpan::resource_attribute(std::string_view key) const {
  return value_text(resource.attributes(), key);
}

// Each byte yields two characters, high nibble first; for example byte 0x0F gives "0f", so an
// 8-byte span id becomes 16 characters.
std::string hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string trace_parent_of(const ReceivedSpan& s) {
  // Writes the sampled flag 01 whatever the span's own flags hold.
  return "00-" + hex(s.span.trace_id()) + "-" + hex(s.span.span_id()) + "-01";
}

struct FakeCollector::Impl final : collector::TraceService::Service {
  grpc::Status Export(grpc::ServerContext* context, const collector::ExportTraceServiceRequest* request,
                      collector::ExportTraceServiceResponse*) override {
    // Metadata is copied out of gRPC's string refs before the lock is taken; every span from this
    // request gets its own copy.
    std::multimap<std::string, std::string> metadata;
    for (const auto& [key, value] : context->client_metadata()) {
      metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    }
    std::lock_guard lock(mu);
    for (const auto& resource_spans : request->resource_spans()) {
      for (const auto& scope_spans : resource_spans.scope_spans()) {
        for (const auto& span : scope_spans.spans()) {
          received.push_back({resource_spans.resource(), scope_spans.scope(), span, metadata});
        }
      }
    }
    arrived.notify_all();
    return grpc::Status::OK;
  }

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<ReceivedSpan> received;
  int port = 0;
  std::unique_ptr<grpc::Server> server;
};

FakeCollector::FakeCollector() : impl_(std::make_unique<Impl>()) {
  grpc::ServerBuilder builder;
  // Port 0 lets the OS choose a free port; gRPC writes the bound port into port after
  // BuildAndStart, or 0 if binding failed, which the check below relies on.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl_->port);
  builder.RegisterService(impl_.get());
  impl_->server = builder.BuildAndStart();
  if (!impl_->server || impl_->port == 0) throw std::runtime_error("the fake collector could not start");
}

FakeCollector::~FakeCollector() { impl_->server->Shutdown(); }

int FakeCollector::port() const { return impl_->port; }
std::string FakeCollector::endpoint() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<ReceivedSpan> FakeCollector::spans() const {
  std::lock_guard lock(impl_->mu);
  return impl_->received;
}

std::vector<ReceivedSpan> FakeCollector::wait_until(
    const std::function<bool(const std::vector<ReceivedSpan>&)>& done) const {
  std::unique_lock lock(impl_->mu);
  // Gives up after 30 seconds even if done never holds, so callers must check what they get back.
  // done runs with the mutex held, so it must not call back into this collector.
  impl_->arrived.wait_for(lock, std::chrono::seconds(30), [&] { return done(impl_->received); });
  return impl_->received;
}

std::vector<ReceivedSpan> FakeCollector::wait_for_named(std::string_view key, std::string_view value,
                                                        const std::vector<std::string>& names) const {
  // A span without the attribute yields nullopt, which never equals value, so it is skipped.
  const auto matching = [&](const std::vector<ReceivedSpan>& all) {
    std::vector<ReceivedSpan> out;
    for (const ReceivedSpan& s : all) {
      if (s.attribute(key) == value) out.push_back(s);
    }
    return out;
  };
  std::map<std::string, std::size_t> wanted;
  // A name listed twice, as in {"a", "a"}, needs two spans named a.
  for (const std::string& name : names) ++wanted[name];
  const auto all_in = [&](const std::vector<ReceivedSpan>& all) {
    std::map<std::string, std::size_t> seen;
    for (const ReceivedSpan& s : matching(all)) ++seen[s.span.name()];
    // seen[w.first] inserts 0 for a name not yet seen, which simply fails that name's count.
    return std::all_of(wanted.begin(), wanted.end(), [&](const auto& w) { return seen[w.first] >= w.second; });
  };
  // Filters again after the wait, so the result holds every matching span, including names never
  // asked for.
  return matching(wait_until(all_in));
}

void FakeCollector::clear() {
  // Only empties what has arrived so far; later exports still append.
  std::lock_guard lock(impl_->mu);
  impl_->received.clear();
}

}  // namespace tamzel::runtime::trace_context::testing
