// Trace parent texts and sampling decisions.
#include <gtest/gtest.h>

#include "runtime/telemetry/sampler.hpp"
#include "runtime/telemetry/span_context.hpp"
#include "tests/telemetry/env_map.hpp"

namespace tamzel::runtime::trace_context {
namespace {

using testing::env_of;

// Sample ids in text form: 32 hex characters for the trace, 16 for the span.
constexpr std::string_view kTrace = "0af7651916cd43dd8448eb211c80319c";
constexpr std::string_view kSpan = "00f067aa0ba902b7";

TEST(TraceParent, WritesLowercaseHexWithLeadingZerosAndTheSampledFlag) {
  SpanContext c;
  // Bytes with a zero high nibble check that each byte keeps its leading zero: 0x0F must write as
  // "0f", not "f".
  c.trace_id = {0x00, 0x01, 0xAB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  c.span_id = {0x0F, 0, 0, 0, 0, 0, 0, 0xA0};
  c.sampled = true;
  EXPECT_EQ(c.trace_parent(), "00-0001ab000000000000000000000000ff-0f000000000000a0-01");
  c.sampled = false;
  EXPECT_EQ(c.trace_parent(), "00-0001ab000000000000000000000000ff-0f000000000000a0-00");

  // Written and read back, a context keeps its ids and flag.
  const auto read = parse_trace_parent(c.trace_parent());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->trace_id, c.trace_id);
  EXPECT_EQ(read->span_id, c.span_id);
  EXPECT_FALSE(read->sampled);
  // A context read from text is marked remote.
  EXPECT_TRUE(read->remote);
}

TEST(TraceParent, ReadsOnlyValidTexts) {
  // base stops before the flags field, so each case appends its own suffix or variant.
  const std::string base = "00-" + std::string(kTrace) + "-" + std::string(kSpan);
  const std::string zeros32(32, '0');
  const std::string zeros16(16, '0');
  struct Case {
    std::string text;
    std::optional<bool> sampled;  // none: not a trace parent
  };
  // All-zero trace or span ids, uppercase hex, a non-hex flag digit, a wrong separator, a missing
  // flags field and version ff are all rejected.
  const Case cases[] = {
      {base + "-01", true},
      {base + "-00", false},
      {base + "-03", true},   // only the sampled bit counts
      {base + "-02", false},
      {"01-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01-extra", true},  // a later version may add fields
      {"01-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01", true},
      {base + "-01-extra", std::nullopt},  // version 00 is exactly 55 characters
      {"01-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01x", std::nullopt},
      {"ff-" + std::string(kTrace) + "-" + std::string(kSpan) + "-01", std::nullopt},
      {"00-" + zeros32 + "-" + std::string(kSpan) + "-01", std::nullopt},
      {"00-" + std::string(kTrace) + "-" + zeros16 + "-01", std::nullopt},
      {"00-0AF7651916CD43DD8448EB211C80319C-" + std::string(kSpan) + "-01", std::nullopt},
      {base + "-0g", std::nullopt},
      {base + "_01", std::nullopt},
      {base, std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto read = parse_trace_parent(c.text);
    ASSERT_EQ(read.has_value(), c.sampled.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(read->sampled, *c.sampled) << c.text;
      // Characters 3 to 51 of the rewritten text are the two ids and the dash between them (32 + 1
      // + 16 = 49), which must match base whatever the input's version; version and flags are not
      // compared.
      EXPECT_EQ(read->trace_parent().substr(3, 49), base.substr(3)) << c.text;
    }
  }
}

TEST(TraceParent, RandomIdsDiffer) {
  // Equal draws by chance would fail this, which 16 and 8 random bytes make unlikely.
  EXPECT_NE(random_trace_id(), random_trace_id());
  EXPECT_NE(random_span_id(), random_span_id());
}

// The sampler cases pair a local sampled parent with a remote unsampled one.
SpanContext parent(bool sampled, bool remote) {
  SpanContext c;
  c.trace_id = random_trace_id();
  c.span_id = random_span_id();
  c.sampled = sampled;
  c.remote = remote;
  return c;
}

// Sets byte 0 to 1 so the id is never all zero, and writes low big-endian into bytes 8 to 15. For
// example low = 1 << 63 puts 0x80 in byte 8 and zeros after it, which the sampler cases call ratio
// position 0.5.
TraceId trace_with_low_bytes(std::uint64_t low) {
  TraceId id{};
  id[0] = 1;
  for (int i = 15; i >= 8; --i, low >>= 8) id[i] = static_cast<std::uint8_t>(low);
  return id;
}

TEST(Sampler, VariablesChooseTheRuleAndParentBasedRulesFollowTheParent) {
  struct Case {
    std::map<std::string, std::string> env;
    // Decisions for: no parent, sampled parent (local), unsampled parent
    // (remote), with a trace id whose ratio position is 0.5.
    bool root, under_sampled, under_unsampled;
  };
  // The default samples roots and follows the parent; jaeger_remote acts like the default here.
  // traceidratio ignores the parent, so at 0.75 even the unsampled parent's child is sampled, and
  // the rows with 1.5 and "lots" sample everything at this position.
  const Case cases[] = {
      {{}, true, true, false},
      {{{"OTEL_TRACES_SAMPLER", "always_on"}}, true, true, true},
      {{{"OTEL_TRACES_SAMPLER", "always_off"}}, false, false, false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_on"}}, true, true, false},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_always_off"}}, false, true, false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.25"}}, false, false, false},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0.75"}}, true, true, true},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "1.5"}}, true, true, true},
      {{{"OTEL_TRACES_SAMPLER", "traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "lots"}}, true, true, true},
      {{{"OTEL_TRACES_SAMPLER", "parentbased_traceidratio"}, {"OTEL_TRACES_SAMPLER_ARG", "0"}}, false, true, false},
      {{{"OTEL_TRACES_SAMPLER", "jaeger_remote"}}, true, true, false},
  };
  // Position 0.5 lies above the 0.25 bound and below 0.75, so those two ratio cases split on it.
  const TraceId middle = trace_with_low_bytes(std::uint64_t{1} << 63);
  for (const Case& c : cases) {
    const Sampler sampler = Sampler::from_env(env_of(c.env));
    // Labels failures with the first variable's value, which is the sampler name because
    // OTEL_TRACES_SAMPLER sorts before OTEL_TRACES_SAMPLER_ARG in the map.
    const std::string name = c.env.empty() ? "default" : c.env.begin()->second;
    EXPECT_EQ(sampler.should_sample(std::nullopt, middle), c.root) << name;
    EXPECT_EQ(sampler.should_sample(parent(true, false), middle), c.under_sampled) << name;
    EXPECT_EQ(sampler.should_sample(parent(false, true), middle), c.under_unsampled) << name;
  }
}

// At ratio 0.5 the bound sits at 1 << 63 on the low 64 bits: values below it are kept, 1 << 63
// itself is not. Ratio 0 rejects even 0, so the comparison is strict.
TEST(Sampler, RatioKeepsTracesBelowTheBound) {
  const Sampler half(false, Sampler::Root::TraceIdRatio, 0.5);
  EXPECT_TRUE(half.should_sample(std::nullopt, trace_with_low_bytes(0)));
  EXPECT_TRUE(half.should_sample(std::nullopt, trace_with_low_bytes((std::uint64_t{1} << 63) - 2)));
  EXPECT_FALSE(half.should_sample(std::nullopt, trace_with_low_bytes(std::uint64_t{1} << 63)));
  EXPECT_FALSE(half.should_sample(std::nullopt, trace_with_low_bytes(UINT64_MAX)));
  const Sampler none(false, Sampler::Root::TraceIdRatio, 0.0);
  EXPECT_FALSE(none.should_sample(std::nullopt, trace_with_low_bytes(0)));
}

}  // namespace
}  // namespace tamzel::runtime::trace_context
