// Span export end to end inside this process: the one-time set-up points at
// a fake collector on a loopback port, and every test reads back what it
// exported, telling its spans apart by the field "case".
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include "core/log/log.hpp"
#include "runtime/telemetry/remote_parent.hpp"
#include "runtime/telemetry/trace_context.hpp"
#include "tests/telemetry/fake_collector.hpp"

// Walked below to find inherited variables that would change the set-up.
extern char** environ;

namespace tamzel::runtime::trace_context {
namespace {

using log::Level;
using testing::FakeCollector;
using testing::hex;
using testing::ReceivedSpan;
namespace otlp_trace = opentelemetry::proto::trace::v1;

// Must match the limits written into the environment below; LimitsDropAndCountWhatDoesNotFit
// checks truncation against them.
constexpr std::size_t kAttributeLimit = 8;
constexpr std::size_t kEventLimit = 2;

// Set up once per process, whichever test runs first.
FakeCollector& collector() {
  // Every test shares this collector and one tracing set-up, so tests tell their spans apart by
  // the "case" attribute rather than clearing. The collector is never deleted, so it stays up
  // while the process exits.
  static FakeCollector* c = [] {
    auto* fake = new FakeCollector();
    // Names are collected first and unset afterwards, since unsetenv during the walk over environ
    // can shift the array under the loop.
    std::vector<std::string> inherited;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("OTEL_") || entry.starts_with("TAMZEL_LOG=") || entry.starts_with("NO_COLOR=")) {
        inherited.emplace_back(entry.substr(0, entry.find('=')));
      }
    }
    for (const std::string& name : inherited) unsetenv(name.c_str());
    setenv("OTEL_EXPORTER_OTLP_ENDPOINT", fake->endpoint().c_str(), 1);
    setenv("OTEL_BSP_SCHEDULE_DELAY", "10", 1);
    setenv("OTEL_SERVICE_NAME", "export-test", 1);
    // %20 must arrive as a space ("ci run"); the service.name given here must lose to
    // OTEL_SERVICE_NAME, which the tests check as export-test.
    setenv("OTEL_RESOURCE_ATTRIBUTES", "deployment.environment=ci%20run,service.name=overridden", 1);
    setenv("OTEL_EXPORTER_OTLP_HEADERS", "X-Tenant=blue", 1);
    setenv("OTEL_SPAN_ATTRIBUTE_COUNT_LIMIT", std::to_string(kAttributeLimit).c_str(), 1);
    setenv("OTEL_SPAN_EVENT_COUNT_LIMIT", std::to_string(kEventLimit).c_str(), 1);
    // Switches off the export_test::quiet target, which TraceParentIsThatOfTheNearestEnabledSpan
    // relies on for its disabled spans.
    setenv("TAMZEL_LOG", "info,export_test::quiet=off", 1);
    setenv("NO_COLOR", "1", 1);
    // Comes after every setenv, so the set-up sees this environment; OTEL_SERVICE_NAME overrides
    // the name passed here.
    init_tracing("tamzel-test");
    return fake;
  }();
  return *c;
}

// Returns a reference into spans, so the vector must outlive it; with no span of that name it
// throws, failing the test with a message instead of dereferencing end.
const ReceivedSpan& named(const std::vector<ReceivedSpan>& spans, std::string_view name) {
  const auto it = std::find_if(spans.begin(), spans.end(), [&](const ReceivedSpan& s) { return s.span.name() == name; });
  if (it == spans.end()) throw std::runtime_error("no span named " + std::string(name));
  return *it;
}

// Like testing::trace_parent_of but from a bare span; the flag is always 01, so it matches only
// sampled spans.
std::string trace_parent_of(const otlp_trace::Span& span) {
  return "00-" + hex(span.trace_id()) + "-" + hex(span.span_id()) + "-01";
}

TEST(SpanExport, SpansArriveWithTheirTreeFieldsResourceAndScope) {
  FakeCollector& c = collector();
  std::optional<std::string> outer_parent;
  {
    // The bytes literal is split so that b is not read as part of the \xFF escape.
    log::Span outer = TZ_SPAN(Level::Info, "export_test", "outer", {"case", "tree"}, {"attempt", 3},
                              {"ratio", 0.25}, {"ok", true}, {"f32", 0.1f},
                              {"huge", std::uint64_t{18446744073709551615u}}, {"bytes", "a\xFF"
                                                                                        "b"});
    auto entered = outer.enter();
    // Taken while outer is entered, so it names outer's span.
    outer_parent = current_trace_parent();
    {
      log::Span inner = TZ_SPAN(Level::Info, "export_test", "inner", {"case", "tree"},
                                {"task_id", log::Debug{"TaskId(ab)"}});
      inner.record("attempt", 1);
      inner.record("attempt", 2);
      auto entered_inner = inner.enter();
      TZ_EVENT(Level::Info, "export_test", "step done", {"n", 1});
    }
    // Logged after inner has closed but while outer is still entered, so this error lands on
    // outer.
    TZ_EVENT(Level::Error, "export_test", "went wrong", {"error", "boom"});
  }

  // Waits, up to the collector's 30-second limit, until both names are among the spans with
  // case=tree.
  const auto spans = c.wait_for_named("case", "tree", {"outer", "inner"});
  ASSERT_EQ(spans.size(), 2u);
  const ReceivedSpan& outer = named(spans, "outer");
  const ReceivedSpan& inner = named(spans, "inner");

  // Ids and the tree: one trace, inner under outer, outer a root; the trace
  // parent taken inside outer names exactly the exported span.
  EXPECT_EQ(outer.span.trace_id().size(), 16u);
  EXPECT_EQ(outer.span.span_id().size(), 8u);
  EXPECT_EQ(inner.span.trace_id(), outer.span.trace_id());
  EXPECT_EQ(inner.span.parent_span_id(), outer.span.span_id());
  EXPECT_NE(inner.span.span_id(), outer.span.span_id());
  EXPECT_TRUE(outer.span.parent_span_id().empty());
  EXPECT_EQ(outer_parent, trace_parent_of(outer.span));

  // Fields as attributes, with their types.
  EXPECT_EQ(outer.attribute("attempt"), "3");
  EXPECT_EQ(outer.attribute("ratio"), "0.25");
  EXPECT_EQ(outer.attribute("ok"), "true");
  EXPECT_EQ(outer.attribute("f32"), "0.10000000000000001");  // the double nearest 0.1, not 0.1f widened
  EXPECT_EQ(outer.attribute("huge"), "18446744073709551615");
  // The lone \xFF is not valid UTF-8 and does not arrive as sent; the a and b around it do.
  EXPECT_EQ(outer.attribute("bytes"), "a\xEF\xBF\xBD"
                                      "b");
  EXPECT_EQ(inner.attribute("task_id"), "TaskId(ab)");
  EXPECT_EQ(inner.attribute("attempt"), "2");  // recorded twice: the last value, once
  // Three: case, task_id and attempt.
  EXPECT_EQ(inner.span.attributes_size(), 3);

  // Times, kind, flags.
  for (const ReceivedSpan* s : {&outer, &inner}) {
    EXPECT_GT(s->span.start_time_unix_nano(), 1'600'000'000'000'000'000u);
    EXPECT_LE(s->span.start_time_unix_nano(), s->span.end_time_unix_nano());
    EXPECT_EQ(s->span.kind(), otlp_trace::Span::SPAN_KIND_INTERNAL);
    EXPECT_EQ(s->span.flags(), 0x101u);  // sampled; parent known to be local
  }
  // The scopes nest, so outer starts no later and ends no earlier than inner.
  EXPECT_LE(outer.span.start_time_unix_nano(), inner.span.start_time_unix_nano());
  EXPECT_GE(outer.span.end_time_unix_nano(), inner.span.end_time_unix_nano());

  // Events inside a span ride along; an ERROR event marks the span failed.
  ASSERT_EQ(inner.span.events_size(), 1);
  const auto& event = inner.span.events(0);
  EXPECT_EQ(event.name(), "step done");
  std::map<std::string, std::string> event_attributes;
  for (const auto& kv : event.attributes()) {
    // Event attributes here are ints or strings; any other kind would read as an empty string.
    event_attributes[kv.key()] = kv.value().has_int_value() ? std::to_string(kv.value().int_value())
                                                            : kv.value().string_value();
  }
  EXPECT_EQ(event_attributes, (std::map<std::string, std::string>{
                                  {"level", "INFO"}, {"target", "export_test"}, {"n", "1"}}));
  EXPECT_EQ(inner.span.status().code(), otlp_trace::Status::STATUS_CODE_UNSET);
  // The error event set outer's status to ERROR with the event's message, while inner, with only
  // an INFO event, stays UNSET.
  EXPECT_EQ(outer.span.status().code(), otlp_trace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(outer.span.status().message(), "went wrong");

  // Resource, scope and request metadata.
  for (const ReceivedSpan* s : {&outer, &inner}) {
    EXPECT_EQ(s->resource_attribute("service.name"), "export-test");
    EXPECT_EQ(s->resource_attribute("deployment.environment"), "ci run");
    EXPECT_EQ(s->resource_attribute("telemetry.sdk.name"), "tamzel");
    EXPECT_EQ(s->scope.name(), "tamzel");
    EXPECT_EQ(s->scope.version(), "");
    // gRPC metadata keys are lowercase, so the X-Tenant header from OTEL_EXPORTER_OTLP_HEADERS is
    // found as x-tenant.
    const auto tenant = s->metadata.find("x-tenant");
    ASSERT_NE(tenant, s->metadata.end());
    EXPECT_EQ(tenant->second, "blue");
  }
}

// A span that is disabled, by its target being off or its level below INFO, leaves the current
// trace parent as it was, and a span opened under it takes the nearest enabled span as its parent.
TEST(SpanExport, TraceParentIsThatOfTheNearestEnabledSpan) {
  FakeCollector& c = collector();
  static const std::regex kTraceParent("00-[0-9a-f]{32}-[0-9a-f]{16}-01");
  // Nothing is entered on this thread yet.
  EXPECT_EQ(current_trace_parent(), std::nullopt);

  std::optional<std::string> in_outer, in_quiet, in_child, on_other_thread;
  {
    log::Span outer = TZ_SPAN(Level::Info, "export_test", "enabled", {"case", "nearest"});
    auto entered = outer.enter();
    in_outer = current_trace_parent();
    ASSERT_TRUE(in_outer);
    EXPECT_TRUE(std::regex_match(*in_outer, kTraceParent)) << *in_outer;
    EXPECT_EQ(current_trace_parent(), in_outer);
    // The entered span belongs to this thread: a new thread sees none.
    std::thread([&] { on_other_thread = current_trace_parent(); }).join();
    {
      log::Span quiet = TZ_SPAN(Level::Info, "export_test::quiet", "rejected", {"case", "nearest"});
      log::Span verbose = TZ_SPAN(Level::Debug, "export_test", "too_verbose", {"case", "nearest"});
      // Disabled spans test false and can still be entered, with no effect.
      EXPECT_FALSE(quiet);
      EXPECT_FALSE(verbose);
      auto entered_quiet = quiet.enter();
      auto entered_verbose = verbose.enter();
      in_quiet = current_trace_parent();
      log::Span child = TZ_SPAN(Level::Info, "export_test", "under_rejected", {"case", "nearest"});
      auto entered_child = child.enter();
      in_child = current_trace_parent();
    }
  }
  EXPECT_EQ(on_other_thread, std::nullopt);
  // Inside the disabled spans the trace parent is still outer's.
  EXPECT_EQ(in_quiet, in_outer);
  {
    log::Span quiet = TZ_SPAN(Level::Info, "export_test::quiet", "rejected_alone", {"case", "nearest"});
    auto entered = quiet.enter();
    // With no enabled span around, a disabled span gives no trace parent at all.
    EXPECT_EQ(current_trace_parent(), std::nullopt);
  }

  // rejected and too_verbose are never exported, so only the two enabled spans carry case=nearest.
  const auto spans = c.wait_for_named("case", "nearest", {"enabled", "under_rejected"});
  ASSERT_EQ(spans.size(), 2u);
  const ReceivedSpan& outer = named(spans, "enabled");
  const ReceivedSpan& child = named(spans, "under_rejected");
  EXPECT_EQ(in_outer, trace_parent_of(outer.span));
  EXPECT_EQ(in_child, trace_parent_of(child.span));
  // under_rejected hangs directly under outer, skipping the two disabled spans between them.
  EXPECT_EQ(child.span.parent_span_id(), outer.span.span_id());
}

// TZ_SPAN_UNDER_TRACE_PARENT takes trace and parent from a stored traceparent text instead of from
// the entered span. An invalid or absent text starts a new trace, and an unsampled one gives spans
// that are not exported.
TEST(SpanExport, ASpanUnderAStoredTraceParentContinuesThatTrace) {
  FakeCollector& c = collector();
  const std::string remote_trace = "0af7651916cd43dd8448eb211c80319c";
  const std::string remote_span = "b7ad6b7169203331";
  const std::optional<std::string> sampled = "00-" + remote_trace + "-" + remote_span + "-01";
  const std::optional<std::string> unsampled = "00-" + remote_trace + "-" + remote_span + "-00";

  std::optional<std::string> continued_parent, unsampled_parent, unsampled_child_parent;
  {
    log::Span local = TZ_SPAN(Level::Info, "export_test", "local_root", {"case", "remote"});
    auto entered = local.enter();
    {
      log::Span continued =
          TZ_SPAN_UNDER_TRACE_PARENT(sampled, Level::Info, "export_test", "continued", {"case", "remote"});
      auto entered_continued = continued.enter();
      continued_parent = current_trace_parent();
      // Created while continued is entered, so it joins the remote trace; it is never entered
      // itself.
      log::Span child = TZ_SPAN(Level::Info, "export_test", "continued_child", {"case", "remote"});
    }
    {
      // The enclosing local_root is not used as a parent either.
      log::Span fresh = TZ_SPAN_UNDER_TRACE_PARENT(std::optional<std::string>("not a trace parent"), Level::Info,
                                                   "export_test", "fresh_invalid", {"case", "remote"});
    }
    {
      log::Span fresh = TZ_SPAN_UNDER_TRACE_PARENT(std::optional<std::string>(), Level::Info, "export_test",
                                                   "fresh_absent", {"case", "remote"});
    }
    {
      // The default sampler follows the remote parent's decision.
      log::Span span = TZ_SPAN_UNDER_TRACE_PARENT(unsampled, Level::Info, "export_test", "unsampled",
                                                  {"case", "remote"});
      auto entered_unsampled = span.enter();
      unsampled_parent = current_trace_parent();
      log::Span child = TZ_SPAN(Level::Info, "export_test", "unsampled_child", {"case", "remote"});
      auto entered_child = child.enter();
      unsampled_child_parent = current_trace_parent();
    }
  }

  // unsampled and unsampled_child are left out of the wait because they are never exported; the
  // name set below confirms they have not arrived.
  const auto spans = c.wait_for_named("case", "remote",
                                      {"local_root", "continued", "continued_child", "fresh_invalid", "fresh_absent"});
  std::set<std::string> names;
  for (const ReceivedSpan& s : spans) names.insert(s.span.name());
  EXPECT_EQ(names, (std::set<std::string>{"local_root", "continued", "continued_child", "fresh_invalid",
                                          "fresh_absent"}));

  const ReceivedSpan& local = named(spans, "local_root");
  const ReceivedSpan& continued = named(spans, "continued");
  const ReceivedSpan& child = named(spans, "continued_child");
  EXPECT_EQ(hex(continued.span.trace_id()), remote_trace);
  EXPECT_EQ(hex(continued.span.parent_span_id()), remote_span);
  EXPECT_EQ(continued.span.flags(), 0x301u);  // sampled, parent known to be remote
  EXPECT_EQ(continued_parent, trace_parent_of(continued.span));
  EXPECT_EQ(child.span.trace_id(), continued.span.trace_id());
  EXPECT_EQ(child.span.parent_span_id(), continued.span.span_id());
  // child's parent is the local span continued, hence 0x101 rather than continued's 0x301.
  EXPECT_EQ(child.span.flags(), 0x101u);

  // No valid trace parent: a new trace, not the enclosing local one.
  for (const char* name : {"fresh_invalid", "fresh_absent"}) {
    const ReceivedSpan& fresh = named(spans, name);
    EXPECT_TRUE(fresh.span.parent_span_id().empty()) << name;
    EXPECT_NE(fresh.span.trace_id(), local.span.trace_id()) << name;
    EXPECT_NE(hex(fresh.span.trace_id()), remote_trace) << name;
  }

  ASSERT_TRUE(unsampled_parent && unsampled_child_parent);
  EXPECT_TRUE(unsampled_parent->starts_with("00-" + remote_trace + "-")) << *unsampled_parent;
  EXPECT_TRUE(unsampled_parent->ends_with("-00")) << *unsampled_parent;
  // A new span id under the remote trace, so the text differs from the stored one even though the
  // trace id and the 00 flag match.
  EXPECT_NE(*unsampled_parent, *unsampled);
  EXPECT_TRUE(unsampled_child_parent->ends_with("-00")) << *unsampled_child_parent;
  // The child gets its own span id and keeps the unsampled flag.
  EXPECT_NE(*unsampled_child_parent, *unsampled_parent);
}

// case plus f1 to f9 make 10 attributes against a limit of 8, so f8 and f9 are dropped at creation
// and f10 when recorded: 3 in all.
TEST(SpanExport, LimitsDropAndCountWhatDoesNotFit) {
  FakeCollector& c = collector();
  {
    log::Span span = TZ_SPAN(Level::Info, "export_test", "crowded", {"case", "limits"}, {"f1", 1}, {"f2", 2},
                             {"f3", 3}, {"f4", 4}, {"f5", 5}, {"f6", 6}, {"f7", 7}, {"f8", 8}, {"f9", 9});
    span.record("f1", 10);  // present: replaced, nothing dropped
    span.record("f10", 10);
    auto entered = span.enter();
    // Three events against a limit of 2: one is dropped and counted.
    for (int i = 0; i < 3; ++i) TZ_EVENT(Level::Info, "export_test", "tick", {"i", i});
  }
  const auto spans = c.wait_for_named("case", "limits", {"crowded"});
  ASSERT_EQ(spans.size(), 1u);
  const otlp_trace::Span& span = spans[0].span;
  EXPECT_EQ(span.attributes_size(), static_cast<int>(kAttributeLimit));
  EXPECT_EQ(span.dropped_attributes_count(), 3u);  // f8, f9, f10
  EXPECT_EQ(spans[0].attribute("f1"), "10");
  EXPECT_EQ(spans[0].attribute("f8"), std::nullopt);
  EXPECT_EQ(span.events_size(), static_cast<int>(kEventLimit));
  EXPECT_EQ(span.dropped_events_count(), 1u);
}

// Four threads each enter a root and create 25 children under it; since the entered span is per
// thread, each child must sit under its own thread's root.
TEST(SpanExport, SpansFromManyThreadsKeepTheirOwnTrees) {
  FakeCollector& c = collector();
  constexpr int kThreads = 4;
  constexpr int kChildren = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      log::Span root = TZ_SPAN(Level::Info, "export_test", "thread_root", {"case", "threads"}, {"thread", t});
      auto entered = root.enter();
      for (int i = 0; i < kChildren; ++i) {
        log::Span child = TZ_SPAN(Level::Info, "export_test", "thread_child", {"case", "threads"}, {"thread", t});
      }
    });
  }
  for (auto& t : threads) t.join();

  // 4 roots and 100 children, each name repeated so the wait counts every span.
  std::vector<std::string> names(kThreads, "thread_root");
  names.insert(names.end(), kThreads * kChildren, "thread_child");
  const auto spans = c.wait_for_named("case", "threads", names);
  ASSERT_EQ(spans.size(), static_cast<std::size_t>(kThreads * (kChildren + 1)));
  std::map<std::string, const ReceivedSpan*> roots;
  std::set<std::string> span_ids;
  for (const ReceivedSpan& s : spans) {
    // Collected in a set to check that all 104 span ids differ.
    span_ids.insert(s.span.span_id());
    // The int field thread reads back as decimal text, such as "2", which keys the roots.
    if (s.span.name() == "thread_root") roots[*s.attribute("thread")] = &s;
  }
  EXPECT_EQ(span_ids.size(), spans.size());
  ASSERT_EQ(roots.size(), static_cast<std::size_t>(kThreads));
  for (const ReceivedSpan& s : spans) {
    if (s.span.name() != "thread_child") continue;
    // at() throws if a child names a thread with no root, which fails the test.
    const ReceivedSpan& root = *roots.at(*s.attribute("thread"));
    EXPECT_EQ(s.span.trace_id(), root.span.trace_id());
    EXPECT_EQ(s.span.parent_span_id(), root.span.span_id());
  }
}

}  // namespace
}  // namespace tamzel::runtime::trace_context
