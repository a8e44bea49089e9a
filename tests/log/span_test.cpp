/*
 * Exercises Span lifetime and nesting through the shared subscriber, reading what happened back
 * from the RecordingLayer. Entering a span returns a guard that makes it current on that thread
 * until the guard is destroyed; a new span takes the current span as parent unless one is given
 * explicitly, and a span closes only when its last handle and all its children are gone. Further
 * tests cover disabled spans and events, recorded fields, per-thread current spans, span-scoped
 * filtering and the fact that only one subscriber can be installed.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "core/log/log.hpp"
#include "tests/log/log_fixture.hpp"

namespace tamzel::log {
namespace {

using testing::RecordingLayer;
using testing::test_log;

class SpanTest : public ::testing::Test {
 protected:
  void SetUp() override { test_log().clear(); }
  // The recorder is owned by the installed subscriber, which is never replaced, so this reference
  // stays valid.
  RecordingLayer& rec() { return *test_log().recorder; }
};

TEST_F(SpanTest, NestedSpansFormTheCurrentChainAndCloseInnermostFirst) {
  std::optional<SpanId> outer_id, inner_id;
  {
    Span outer = TZ_SPAN(Level::Info, "log_test", "outer", {"k", 1});
    auto entered_outer = outer.enter();
    // Created while outer is entered, so outer becomes its parent.
    Span inner = TZ_SPAN(Level::Info, "log_test", "inner");
    {
      auto entered_inner = inner.enter();
      EXPECT_EQ(Span::current().id(), inner.id());
      TZ_EVENT(Level::Info, "log_test", "inside");
    }
    // Destroying inner's guard makes outer current again.
    EXPECT_EQ(Span::current().id(), outer.id());
    outer_id = outer.id();
    inner_id = inner.id();
  }
  // With every guard gone the current span is a disabled one, and leaving the block has closed
  // both spans.
  EXPECT_FALSE(Span::current().is_enabled());
  ASSERT_TRUE(outer_id && inner_id);
  EXPECT_NE(*outer_id, *inner_id);

  const auto events = rec().events("inside");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].span_names, (std::vector<std::string>{"outer", "inner"}));
  EXPECT_EQ(events[0].spans, (std::vector<SpanId>{*outer_id, *inner_id}));

  const auto outer_rec = rec().span(*outer_id);
  const auto inner_rec = rec().span(*inner_id);
  ASSERT_TRUE(outer_rec && inner_rec);
  EXPECT_EQ(outer_rec->parent, std::nullopt);
  EXPECT_EQ(inner_rec->parent, outer_id);
  EXPECT_EQ(outer_rec->fields, (std::vector<std::string>{"k=1"}));
  EXPECT_TRUE(outer_rec->closed && inner_rec->closed);
  // Inner closes before outer, since inner holds a reference to its parent.
  EXPECT_LT(inner_rec->close_order, outer_rec->close_order);
}

TEST_F(SpanTest, ASpanClosesWhenItsLastHandleGoesAndAChildKeepsItsParentOpen) {
  Span parent = TZ_SPAN(Level::Info, "log_test", "parent");
  const SpanId parent_id = *parent.id();
  // A default Span is a disabled handle, later replaced by the real child.
  Span child;
  {
    auto entered = parent.enter();
    // Created while parent is entered, so the child's parent is "parent".
    child = TZ_SPAN(Level::Info, "log_test", "child");
  }
  // Copying shares the one span, so clearing the original handle leaves it open.
  Span copy = parent;
  parent = Span();
  EXPECT_FALSE(rec().span(parent_id)->closed);  // a copy is left
  copy = Span();
  // Every handle to the parent is gone, yet it stays open because the child refers to it.
  EXPECT_FALSE(rec().span(parent_id)->closed);  // the child still holds it
  const SpanId child_id = *child.id();
  child = Span();
  EXPECT_TRUE(rec().span(child_id)->closed);
  // Dropping the child releases the last reference to the parent, so both close.
  EXPECT_TRUE(rec().span(parent_id)->closed);
}

TEST_F(SpanTest, OneSpanCanBeEnteredAroundEveryResumption) {
  // The way a coroutine uses its span: one handle kept across suspensions,
  // entered for each stretch of work, other spans current in between.
  Span task = TZ_SPAN(Level::Info, "log_test", "task");
  Span other = TZ_SPAN(Level::Info, "log_test", "other");
  for (int step = 0; step < 3; ++step) {
    {
      auto entered = task.enter();
      TZ_EVENT(Level::Info, "log_test", "step", {"n", step});
    }
    // A different span is current between the steps, as another coroutine's would be.
    auto entered = other.enter();
    TZ_EVENT(Level::Info, "log_test", "between");
  }
  const auto steps = rec().events("step");
  ASSERT_EQ(steps.size(), 3u);
  for (const auto& e : steps) EXPECT_EQ(e.span_names, std::vector<std::string>{"task"});
  for (const auto& e : rec().events("between")) EXPECT_EQ(e.span_names, std::vector<std::string>{"other"});
  const auto r = rec().span(*task.id());
  EXPECT_EQ(r->enters, 3);
  EXPECT_EQ(r->exits, 3);
  // Three enters and three exits, yet the span stays open because the handles are still alive.
  EXPECT_FALSE(r->closed);
}

TEST_F(SpanTest, GuardsMayEndOutOfOrder) {
  Span a = TZ_SPAN(Level::Info, "log_test", "a");
  Span b = TZ_SPAN(Level::Info, "log_test", "b");
  // The guards live on the heap so they can be destroyed in a chosen order: leaving a while b is
  // still entered must keep b current.
  auto entered_a = std::make_unique<Entered>(a.enter());
  auto entered_b = std::make_unique<Entered>(b.enter());
  entered_a.reset();
  EXPECT_EQ(Span::current().id(), b.id());
  entered_b.reset();
  EXPECT_FALSE(Span::current().is_enabled());
}

TEST_F(SpanTest, ExplicitParentsOverrideTheCurrentSpan) {
  Span chosen = TZ_SPAN(Level::Info, "log_test", "chosen");
  Span current = TZ_SPAN(Level::Info, "log_test", "current");
  auto entered = current.enter();
  Span under_chosen = TZ_SPAN_IN(chosen, Level::Info, "log_test", "under_chosen");
  // A default Span passed as the explicit parent makes a root span even while "current" is
  // entered.
  Span root = TZ_SPAN_IN(Span(), Level::Info, "log_test", "root");
  Span implicit = TZ_SPAN(Level::Info, "log_test", "implicit");
  EXPECT_EQ(rec().span(*under_chosen.id())->parent, chosen.id());
  EXPECT_EQ(rec().span(*root.id())->parent, std::nullopt);
  EXPECT_EQ(rec().span(*implicit.id())->parent, current.id());
}

TEST_F(SpanTest, DisabledSpansAreEmptyAndLeaveTheCurrentSpanAlone) {
  Span outer = TZ_SPAN(Level::Info, "log_test", "outer");
  auto entered = outer.enter();
  // The shared filter gives "log_test" only info, so a Debug span is disabled.
  Span hidden = TZ_SPAN(Level::Debug, "log_test", "hidden");  // DEBUG is off for this target
  // "log_test::muted=off" disables even Error.
  Span muted = TZ_SPAN(Level::Error, "log_test::muted", "muted");
  EXPECT_FALSE(hidden.is_enabled());
  EXPECT_FALSE(muted.is_enabled());
  // Recording on a disabled span does nothing, and entering it leaves outer current.
  hidden.record("ignored", 1);
  {
    auto inside = hidden.enter();
    EXPECT_EQ(Span::current().id(), outer.id());
    TZ_EVENT(Level::Info, "log_test", "in hidden");
  }
  const auto events = rec().events("in hidden");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].span_names, std::vector<std::string>{"outer"});
}

TEST_F(SpanTest, RecordedFieldsReplaceOrExtendTheSpansFields) {
  Span span = TZ_SPAN(Level::Info, "log_test", "work", {"attempt", 1}, {"id", "a"});
  span.record("attempt", 2);
  span.record("error", "boom");
  auto entered = span.enter();
  TZ_EVENT(Level::Info, "log_test", "after record");

  std::vector<std::string> now;
  for (const Field& f : span.data()->fields()) now.push_back(f.name + "=" + f.value.text());
  // Recording an existing name replaces its value in place; a new name is appended at the end.
  EXPECT_EQ(now, (std::vector<std::string>{"attempt=2", "id=a", "error=boom"}));
  // The recorder keeps the creation fields followed by each recorded field in order, duplicates
  // included.
  EXPECT_EQ(rec().span(*span.id())->fields, (std::vector<std::string>{"attempt=1", "id=a", "attempt=2", "error=boom"}));
  const auto lines = test_log().plain_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The console line shows the span's fields as they are after the records.
  EXPECT_NE(lines[0].find("work{attempt=2 id=a error=boom}: log_test: after record"), std::string::npos)
      << lines[0];
}

TEST_F(SpanTest, SpansNestPerThread) {
  constexpr int kThreads = 6;
  // The barrier makes all six threads hold their spans entered at the same time, so a shared
  // current span would show up as wrong chains.
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  std::vector<std::optional<SpanId>> outer_ids(kThreads), inner_ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Span outer = TZ_SPAN(Level::Info, "log_test", "thread", {"t", t});
      auto entered_outer = outer.enter();
      sync.arrive_and_wait();  // every thread now has its own span entered
      Span inner = TZ_SPAN(Level::Info, "log_test", "inner", {"t", t});
      auto entered_inner = inner.enter();
      sync.arrive_and_wait();
      for (int i = 0; i < 20; ++i) TZ_EVENT(Level::Info, "log_test", "tick", {"t", t});
      outer_ids[t] = outer.id();
      inner_ids[t] = inner.id();
    });
  }
  for (auto& th : threads) th.join();

  const auto ticks = rec().events("tick");
  ASSERT_EQ(ticks.size(), static_cast<std::size_t>(kThreads * 20));
  for (const auto& e : ticks) {
    ASSERT_EQ(e.fields.size(), 1u);
    // The only field is "t=N", so skipping the two characters "t=" leaves the thread number.
    const int t = std::stoi(e.fields[0].substr(2));
    EXPECT_EQ(e.spans, (std::vector<SpanId>{*outer_ids[t], *inner_ids[t]})) << "thread " << t;
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(rec().span(*inner_ids[t])->parent, outer_ids[t]);
}

TEST_F(SpanTest, AHandedOverSpanIsCurrentOnlyWhereItIsEntered) {
  Span job = TZ_SPAN(Level::Info, "log_test", "job");
  std::optional<SpanId> child_parent;
  std::optional<SpanId> seen_on_worker;
  // The lambda gets its own copy of the handle, and entering it on the worker makes it current
  // there only.
  std::thread worker([job, &child_parent, &seen_on_worker] {
    auto entered = job.enter();
    seen_on_worker = Span::current().id();
    Span child = TZ_SPAN(Level::Info, "log_test", "child");
    // The child, created inside the entered job, takes job as its parent on the worker thread.
    child_parent = test_log().recorder->span(*child.id())->parent;
  });
  worker.join();
  EXPECT_EQ(seen_on_worker, job.id());
  EXPECT_EQ(child_parent, job.id());
  // The main thread never entered job, so nothing is current here.
  EXPECT_FALSE(Span::current().is_enabled());  // never entered here
}

TEST_F(SpanTest, SpanScopedDirectiveEnablesVerboseEventsOnlyInsideMatchingSpans) {
  // The shared filter holds "[scoped{mode=loud}]=trace" and "info" as default.
  TZ_EVENT(Level::Trace, "log_test", "verbose");
  {
    Span quiet = TZ_SPAN(Level::Info, "log_test", "scoped", {"mode", "quiet"});
    auto entered = quiet.enter();
    // mode "quiet" does not match "mode=loud", so no scope opens and this event is dropped too.
    TZ_EVENT(Level::Trace, "log_test", "verbose");
  }
  {
    Span loud = TZ_SPAN(Level::Info, "log_test", "scoped", {"mode", "loud"});
    auto entered = loud.enter();
    TZ_EVENT(Level::Trace, "log_test", "verbose");
    // A Debug span below the default level is enabled because the loud scope allows Trace.
    Span nested = TZ_SPAN(Level::Debug, "log_test", "nested");  // enabled by the scope
    auto entered_nested = nested.enter();
    // The scope applies to every target, not only "log_test", and nested spans inherit it.
    TZ_EVENT(Level::Trace, "other_target", "verbose");
  }
  const auto events = rec().events("verbose");
  // Only the two events inside the loud span pass.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].span_names, std::vector<std::string>{"scoped"});
  EXPECT_EQ(events[1].span_names, (std::vector<std::string>{"scoped", "nested"}));
  EXPECT_EQ(events[1].target, "other_target");
}

TEST_F(SpanTest, DisabledEventsEvaluateNeitherMessageNorFields) {
  int evaluated = 0;
  auto counted = [&evaluated](std::string text) {
    ++evaluated;
    return text;
  };
  // Debug for "log_test" and anything for "log_test::muted" are disabled, and the macro then
  // evaluates neither the message nor the field values.
  TZ_EVENT(Level::Debug, "log_test", counted("message"), {"field", counted("value")});
  TZ_EVENT(Level::Error, "log_test::muted", counted("message"), {"field", counted("value")});
  EXPECT_EQ(evaluated, 0);
  TZ_EVENT(Level::Info, "log_test", counted("message"), {"field", counted("value")});
  // An enabled event evaluates the message and the one field value once each.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(rec().events("message").size(), 1u);
}

TEST_F(SpanTest, TheInstalledSubscriberIsFoundByLayerTypeAndCannotBeReplaced) {
  // A layer type that was never installed is not found.
  class Unused : public Layer {};
  EXPECT_EQ(installed_layer<RecordingLayer>(), test_log().recorder);
  EXPECT_NE(installed_layer<ConsoleLayer>(), nullptr);
  EXPECT_EQ(installed_layer<Unused>(), nullptr);

  // A second install fails and leaves the first subscriber, with its recorder, in place.
  auto again = install_global(std::make_unique<Subscriber>(Filter(), std::vector<std::unique_ptr<Layer>>{}));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().starts_with("failed to set global default subscriber")) << again.error();
  EXPECT_EQ(installed_layer<RecordingLayer>(), test_log().recorder);
}

}  // namespace
}  // namespace tamzel::log
