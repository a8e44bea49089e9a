// How the OTEL_* variables turn into exporter, batch, sampler, limit and
// resource settings.
#include <gtest/gtest.h>

#include "runtime/telemetry/batch_settings.hpp"
#include "runtime/telemetry/exporter_config.hpp"
#include "runtime/telemetry/key_value_list.hpp"
#include "runtime/telemetry/otlp_endpoint.hpp"
#include "runtime/telemetry/resource.hpp"
#include "runtime/telemetry/span_limits.hpp"
#include "tests/telemetry/env_map.hpp"

namespace tamzel::runtime::trace_context {
namespace {

using testing::env_of;

// The scheme matches regardless of case, path and query are dropped, a missing or empty port
// becomes 80, and an IPv6 host keeps its brackets.
TEST(OtlpEndpoint, PlainHttpUrisBecomeGrpcTargets) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"http://localhost:4317", "localhost:4317"},
      {"HTTP://collector.example:4317/v1/traces?x=1", "collector.example:4317"},
      {"http://127.0.0.1", "127.0.0.1:80"},
      {"http://[::1]:4317", "[::1]:4317"},
      {"http://host:", "host:80"},
  };
  for (const auto& [endpoint, target] : cases) {
    const auto result = grpc_target_of(endpoint);
    ASSERT_TRUE(result) << endpoint << ": " << result.error();
    EXPECT_EQ(*result, target) << endpoint;
  }
}

// Every refusal starts with the quoted endpoint and then gives a reason, of which only a fragment
// is checked. Port 0 and ports above 65535 are both refused, as is any host byte above 0x7F.
TEST(OtlpEndpoint, RefusesWhatIsNoPlainHttpUri) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "expected a URI"},
      {"localhost:4317", "expected a URI"},
      {"http//x:1", "expected a URI"},
      {"https://collector:4317", "TLS"},
      {"grpc://collector:4317", "only the http scheme"},
      {"http://:4317", "no host"},
      {"http://host:99999", "bad port"},
      {"http://host:0", "bad port"},
      {"http://host:43a7", "bad port"},
      {"http://user@host:4317", "user information"},
      {"http://[::1:4317", "IPv6"},
      {"http://[::1]x", "bad port"},
      {"http://ho st:4317", "spaces"},
      {"http://h\xC3\xA9:1", "non-ASCII"},
  };
  for (const auto& [endpoint, reason] : cases) {
    const auto result = grpc_target_of(endpoint);
    ASSERT_FALSE(result) << endpoint;
    EXPECT_TRUE(result.error().starts_with("invalid endpoint \"" + std::string(endpoint) + "\": "))
        << result.error();
    EXPECT_NE(result.error().find(reason), std::string::npos) << result.error();
  }
}

// The endpoint argument comes first, and the traces endpoint variable is read only when the
// argument is empty. The traces protocol is read before the general one, and a value it does not
// know falls through to the general one instead of failing. http/protobuf is refused, http/json
// still yields a gRPC target, and any compression setting, even none, is refused.
TEST(ExporterConfig, BuildErrorsFollowTheVariables) {
  struct Case {
    std::string name;
    std::string endpoint;
    std::map<std::string, std::string> env;
    // Empty: the build succeeds with this target; else a piece of the error.
    std::string target;
    std::string error;
  };
  const Case cases[] = {
      {"plain", "http://c:1", {}, "c:1", ""},
      {"empty endpoint", "", {}, "", "invalid endpoint \"\""},
      {"empty endpoint takes the traces endpoint", "", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2"}},
       "t:2", ""},
      {"the traces endpoint only stands in for the empty text", "http://c:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "http://t:2"}}, "c:1", ""},
      {"traces endpoint with https", "", {{"OTEL_EXPORTER_OTLP_TRACES_ENDPOINT", "https://t:2"}}, "", "TLS"},
      {"http/protobuf", "http://c:1", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}, "",
       "\"http/protobuf\" is not supported"},
      {"traces protocol first", "http://c:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "grpc"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}}, "c:1",
       ""},
      {"unknown traces protocol passed over", "http://c:1",
       {{"OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "carrier-pigeon"}, {"OTEL_EXPORTER_OTLP_PROTOCOL", "http/protobuf"}},
       "", "\"http/protobuf\" is not supported"},
      {"http/json stays on grpc", "http://c:1", {{"OTEL_EXPORTER_OTLP_PROTOCOL", "http/json"}}, "c:1", ""},
      {"gzip", "http://c:1", {{"OTEL_EXPORTER_OTLP_COMPRESSION", "gzip"}}, "", "compression \"gzip\""},
      {"traces compression none", "http://c:1", {{"OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "none"}}, "",
       "compression \"none\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = ExporterConfig::from_env(c.endpoint, env_of(c.env));
    // A case expects success when its error fragment is empty, and only then is target compared.
    if (c.error.empty()) {
      ASSERT_TRUE(config) << config.error();
      EXPECT_EQ(config->target, c.target);
    } else {
      ASSERT_FALSE(config);
      EXPECT_NE(config.error().find(c.error), std::string::npos) << config.error();
    }
  }
}

TEST(ExporterConfig, HeadersAndTimeoutPreferTheTracesVariables) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const auto config = [](std::map<std::string, std::string> env) {
    return ExporterConfig::from_env("http://c:1", env_of(std::move(env))).value();
  };
  // With no variables there are no headers and the timeout is ten seconds.
  EXPECT_EQ(config({}).headers, Headers{});
  EXPECT_EQ(config({}).timeout, Duration::from_secs(10));

  // The traces headers replace the general ones wholly, so general=1 is gone. Keys are
  // lower-cased, spaces around keys and values are trimmed, and %20 is decoded. Timeouts are
  // milliseconds: 750 gives 750 ms.
  const ExporterConfig both = config({{"OTEL_EXPORTER_OTLP_HEADERS", "general=1"},
                                      {"OTEL_EXPORTER_OTLP_TRACES_HEADERS", "X-Tenant = a%20b , k=v"},
                                      {"OTEL_EXPORTER_OTLP_TIMEOUT", "2500"},
                                      {"OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "750"}});
  EXPECT_EQ(both.headers, (Headers{{"x-tenant", "a b"}, {"k", "v"}}));
  EXPECT_EQ(both.timeout, Duration::from_millis(750));

  // Keys gRPC cannot carry (reserved, or with characters outside its key
  // alphabet) and control characters in text values are left out; binary
  // ("-bin") values take any bytes.
  const ExporterConfig filtered = config(
      {{"OTEL_EXPORTER_OTLP_HEADERS", "grpc-timeout=1,a b=2,ok=%0A,tok=x,raw-bin=%00"},
       {"OTEL_EXPORTER_OTLP_TIMEOUT", "soon"}});
  // grpc-timeout is reserved, "a b" has a space, and ok decodes to a newline, so all three are
  // dropped; raw-bin keeps its NUL byte because of its -bin suffix.
  EXPECT_EQ(filtered.headers, (Headers{{"tok", "x"}, {"raw-bin", std::string(1, '\0')}}));
  // An unparseable timeout falls back to the ten-second default instead of failing the build.
  EXPECT_EQ(filtered.timeout, Duration::from_secs(10));
}

TEST(KeyValueList, SkipsMalformedEntriesAndDecodesValues) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // Each entry splits at its first '=', so "k=v=w" keeps "v=w". Empty entries and entries with no
  // '=' or an empty key are skipped, but an empty value is kept. Escapes ignore case (%2c), and a
  // bad or truncated escape, or a decoded value that is not UTF-8, drops just that entry.
  const std::pair<std::string_view, Entries> cases[] = {
      {"", {}},
      {"a=1,b=2", {{"a", "1"}, {"b", "2"}}},
      {" a = x y ,,b=", {{"a", "x y"}, {"b", ""}}},
      {"a=%3D%2c%C3%A9", {{"a", "=,\xC3\xA9"}}},
      {"noequals,=v,a=1", {{"a", "1"}}},
      {"a=%zz,b=%4,c=%FF,d=ok", {{"d", "ok"}}},  // bad escapes, truncated, not UTF-8
      {"k=v=w", {{"k", "v=w"}}},
  };
  for (const auto& [text, entries] : cases) EXPECT_EQ(parse_key_value_list(text), entries) << text;
}

TEST(BatchSettings, DefaultsAndVariables) {
  const BatchSettings d = BatchSettings::from_env(env_of({}));
  EXPECT_EQ(d.max_queue_size, 2048u);
  EXPECT_EQ(d.schedule_delay, Duration::from_secs(5));
  EXPECT_EQ(d.max_export_batch_size, 512u);
  EXPECT_EQ(d.export_timeout, Duration::from_secs(30));
  EXPECT_EQ(d.max_concurrent_exports, 1u);

  // Times are read as milliseconds: 250 gives 250 ms and 1500 gives 1.5 s.
  const BatchSettings set = BatchSettings::from_env(env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "100"},
                                                            {"OTEL_BSP_SCHEDULE_DELAY", "250"},
                                                            {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "700"},
                                                            {"OTEL_BSP_EXPORT_TIMEOUT", "1500"},
                                                            {"OTEL_BSP_MAX_CONCURRENT_EXPORTS", "3"}}));
  EXPECT_EQ(set.max_queue_size, 100u);
  EXPECT_EQ(set.schedule_delay, Duration::from_millis(250));
  EXPECT_EQ(set.max_export_batch_size, 100u);  // never more than the queue holds
  EXPECT_EQ(set.export_timeout, Duration::from_millis(1500));
  EXPECT_EQ(set.max_concurrent_exports, 3u);

  // Each bad value falls back to its own default, never clamped: zero sizes, a negative delay,
  // exponent notation and a leading space are all refused. The batch size's default of 512 fits
  // within the default queue of 2048.
  const BatchSettings bad = BatchSettings::from_env(env_of({{"OTEL_BSP_MAX_QUEUE_SIZE", "0"},
                                                            {"OTEL_BSP_SCHEDULE_DELAY", "-5"},
                                                            {"OTEL_BSP_MAX_EXPORT_BATCH_SIZE", "1e3"},
                                                            {"OTEL_BSP_EXPORT_TIMEOUT", " 10"},
                                                            {"OTEL_BSP_MAX_CONCURRENT_EXPORTS", "0"}}));
  EXPECT_EQ(bad.max_queue_size, 2048u);
  EXPECT_EQ(bad.schedule_delay, Duration::from_secs(5));
  EXPECT_EQ(bad.max_export_batch_size, 512u);
  EXPECT_EQ(bad.export_timeout, Duration::from_secs(30));
  EXPECT_EQ(bad.max_concurrent_exports, 1u);
}

TEST(SpanLimits, DefaultsAndVariables) {
  const SpanLimits d = SpanLimits::from_env(env_of({}));
  EXPECT_EQ(d.max_attributes, 128u);
  EXPECT_EQ(d.max_events, 128u);
  // Unlike the queue size, a zero attribute limit is taken as given; only unparseable text falls
  // back to 128.
  const SpanLimits set = SpanLimits::from_env(
      env_of({{"OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", "0"}, {"OTEL_SPAN_EVENT_COUNT_LIMIT", "many"}}));
  EXPECT_EQ(set.max_attributes, 0u);
  EXPECT_EQ(set.max_events, 128u);
}

// Flattens the attributes into a map and fails on a repeated key, so an override cannot leave two
// copies; only string values are read.
std::map<std::string, std::string> attributes_of(const opentelemetry::proto::resource::v1::Resource& resource) {
  std::map<std::string, std::string> out;
  for (const auto& kv : resource.attributes()) {
    EXPECT_FALSE(out.contains(kv.key())) << "duplicate " << kv.key();
    out[kv.key()] = kv.value().string_value();
  }
  return out;
}

TEST(Resource, ServiceNameWinsOverTheVariableWhichWinsOverOurOwn) {
  const auto plain = attributes_of(build_resource("svc", env_of({})));
  EXPECT_EQ(plain.at("service.name"), "svc");
  EXPECT_EQ(plain.at("telemetry.sdk.name"), "tamzel");
  EXPECT_EQ(plain.at("telemetry.sdk.language"), "cpp");
  EXPECT_FALSE(plain.at("telemetry.sdk.version").empty());

  // The service name argument wins even when empty, so service.name from the variable is ignored.
  // The variable's other entries are percent-decoded and override built-in ones such as
  // telemetry.sdk.language.
  const auto extra = attributes_of(build_resource(
      "", env_of({{"OTEL_RESOURCE_ATTRIBUTES", "service.name=other,deployment.environment=ci%20run,"
                                               "telemetry.sdk.language=c%2B%2B"}})));
  EXPECT_EQ(extra.at("service.name"), "");
  EXPECT_EQ(extra.at("deployment.environment"), "ci run");
  EXPECT_EQ(extra.at("telemetry.sdk.language"), "c++");
}

}  // namespace
}  // namespace tamzel::runtime::trace_context
