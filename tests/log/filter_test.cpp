/*
 * Tests Filter decisions on hand-built metadata, without going through the installed subscriber.
 * Events are judged by event_enabled, spans by span_decision and the cacheable hint by interest,
 * each given LevelFilter::off() as the inherited scope unless a test passes the scope an earlier
 * span_decision returned. Plain directives pick by the longest matching target prefix, with the
 * bare level as default; span-scoped directives raise the level only inside spans whose target,
 * name and fields match, and a scope is inherited by nested spans.
 */
#include "core/log/filter.hpp"

#include <gtest/gtest.h>

namespace tamzel::log {
namespace {

// On a parse error this records a test failure and returns a default Filter, so the remaining
// checks still run instead of the test crashing.
Filter parsed(std::string_view text) {
  auto f = Filter::parse(text);
  EXPECT_TRUE(f) << text << ": " << (f ? "" : f.error());
  return f ? std::move(f).value() : Filter();
}

// Events carry an empty span name; only spans get one.
Metadata event_at(Level level, std::string_view target) { return {Kind::Event, level, target, {}}; }
Metadata span_at(Level level, std::string_view target, std::string_view name) {
  return {Kind::Span, level, target, name};
}

TEST(FilterDecision, PlainDirectivesPickTheLongestMatchingTarget) {
  const Filter f = parsed(
      "warn,tamzel_runtime=debug,tamzel_runtime::worker=error,tamzel_postgres=off,hyper,dup=debug,dup=error");
  struct Case {
    std::string_view target;
    Level level;
    bool enabled;
  };
  const Case cases[] = {
      {"other", Level::Info, false},  // the bare level is the default
      {"other", Level::Warn, true},
      {"tamzel_runtime::execution::lifecycle", Level::Debug, true},
      {"tamzel_runtime::execution::lifecycle", Level::Trace, false},
      {"tamzel_runtime::worker", Level::Warn, false},  // the longer prefix wins over "tamzel_runtime"
      {"tamzel_runtime::worker", Level::Error, true},
      {"tamzel_postgres::snapshot_store", Level::Error, false},
      {"hyper", Level::Trace, true},  // a bare target enables every level
      {"dup", Level::Warn, false},    // the later directive for one target counts
      {"dup", Level::Error, true},
  };
  for (const Case& c : cases) {
    const Metadata ev = event_at(c.level, c.target);
    const Metadata sp = span_at(c.level, c.target, "s");
    EXPECT_EQ(f.event_enabled(ev, LevelFilter::off()), c.enabled) << c.target << " " << level_name(c.level);
    EXPECT_EQ(f.span_decision(sp, {}, LevelFilter::off()).enabled, c.enabled) << c.target;
    // No directive here is span-scoped, so the metadata alone decides and interest is Always
    // exactly when the event is enabled, otherwise Never.
    EXPECT_EQ(f.interest(ev) == Interest::Always, c.enabled) << c.target;
  }
  // The filter's maximum is Trace because the bare "hyper" directive allows every level.
  EXPECT_EQ(f.max_level(), LevelFilter::at(Level::Trace));
}

TEST(FilterDecision, WithoutADefaultOnlyNamedTargetsAreEnabled) {
  const Filter f = parsed("driver=debug");
  EXPECT_TRUE(f.event_enabled(event_at(Level::Debug, "driver"), LevelFilter::off()));
  EXPECT_FALSE(f.event_enabled(event_at(Level::Error, "other"), LevelFilter::off()));
  // No directive can ever enable this target, so the callsite may be cached as Never.
  EXPECT_EQ(f.interest(event_at(Level::Error, "other")), Interest::Never);

  // Empty text has no directives and no default, so nothing passes and the maximum level is off.
  const Filter none = parsed("");
  EXPECT_FALSE(none.event_enabled(event_at(Level::Error, "driver"), LevelFilter::off()));
  EXPECT_FALSE(none.span_decision(span_at(Level::Error, "driver", "s"), {}, LevelFilter::off()).enabled);
  EXPECT_TRUE(none.max_level().is_off());
}

TEST(FilterDecision, SpanScopedDirectivesEnableWhatHappensInsideMatchingSpans) {
  const Filter f = parsed(
      "info,[workflow{instance_id=order-.*}]=trace,tamzel_postgres[db.load_snapshot]=debug,[task]=warn");
  const Metadata workflow = span_at(Level::Info, "tamzel_runtime::worker", "workflow");
  const Metadata load = span_at(Level::Info, "tamzel_postgres::snapshot_store", "db.load_snapshot");
  const Metadata trace_event = event_at(Level::Trace, "tamzel_runtime::worker");
  const Metadata debug_event = event_at(Level::Debug, "anything");

  // Outside every span only the plain directives count.
  EXPECT_FALSE(f.event_enabled(trace_event, LevelFilter::off()));
  // Sometimes, because the same event is enabled inside a matching workflow span, so its decision
  // depends on the spans entered and cannot be cached.
  EXPECT_EQ(f.interest(trace_event), Interest::Sometimes);

  const std::vector<Field> order{{"instance_id", "order-7"}, {"attempt", 1}};
  const std::vector<Field> other{{"instance_id", "invoice-7"}};
  const Filter::SpanDecision in_order = f.span_decision(workflow, order, LevelFilter::off());
  EXPECT_TRUE(in_order.enabled);
  // The returned scope carries the level of the matched span directive, and passing it to
  // event_enabled lets the trace event through.
  EXPECT_EQ(in_order.scope, LevelFilter::at(Level::Trace));
  EXPECT_TRUE(f.event_enabled(trace_event, in_order.scope));

  const Filter::SpanDecision in_other = f.span_decision(workflow, other, LevelFilter::off());
  // The span itself still passes under the plain "info" default, but its instance_id "invoice-7"
  // does not match "order-.*", so it opens no scope.
  EXPECT_TRUE(in_other.enabled);  // by the plain "info"
  EXPECT_TRUE(in_other.scope.is_off());
  EXPECT_FALSE(f.event_enabled(trace_event, in_other.scope));
  EXPECT_TRUE(f.span_decision(workflow, {}, LevelFilter::off()).scope.is_off());  // field missing

  // The directive's target applies to the span's target.
  EXPECT_EQ(f.span_decision(load, {}, LevelFilter::off()).scope, LevelFilter::at(Level::Debug));
  // The scope from db.load_snapshot is Debug, so a Debug event of any target passes inside it.
  EXPECT_TRUE(f.event_enabled(debug_event, LevelFilter::at(Level::Debug)));
  // The directive's target prefix "tamzel_postgres" does not match "elsewhere", so the same span
  // name opens no scope.
  EXPECT_TRUE(f.span_decision(span_at(Level::Info, "elsewhere", "db.load_snapshot"), {}, LevelFilter::off())
                  .scope.is_off());

  // Spans inside a scope inherit it, and are enabled by it.
  const Filter::SpanDecision nested =
      f.span_decision(span_at(Level::Trace, "x", "inner"), {}, in_order.scope);
  EXPECT_TRUE(nested.enabled);
  EXPECT_EQ(nested.scope, LevelFilter::at(Level::Trace));

  // A scope only adds: "[task]=warn" inside an order workflow keeps TRACE.
  EXPECT_EQ(f.span_decision(span_at(Level::Info, "w", "task"), {}, in_order.scope).scope,
            LevelFilter::at(Level::Trace));
}

TEST(FilterDecision, AMatchingSpanIsEnabledOnlyWhenItsLevelPasses) {
  const Filter f = parsed("[task]=debug,[quiet]=warn");
  EXPECT_TRUE(f.span_decision(span_at(Level::Info, "w", "task"), {}, LevelFilter::off()).enabled);
  // "[quiet]=warn" matches by name, but an Info span is below Warn, so the match alone does not
  // enable it.
  EXPECT_FALSE(f.span_decision(span_at(Level::Info, "w", "quiet"), {}, LevelFilter::off()).enabled);
  EXPECT_FALSE(f.span_decision(span_at(Level::Info, "w", "other"), {}, LevelFilter::off()).enabled);
  // "other" matches no directive, but an inherited scope could still enable it, so interest is
  // Sometimes.
  EXPECT_EQ(f.interest(span_at(Level::Info, "w", "other")), Interest::Sometimes);
  // The highest level any directive allows is Debug, so no scope can ever let a Trace span through
  // and interest is Never.
  EXPECT_EQ(f.interest(span_at(Level::Trace, "w", "task")), Interest::Never);
}

}  // namespace
}  // namespace tamzel::log
