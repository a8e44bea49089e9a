// With span export set up, every snapshot a run saves names the span it was
// saved in: the run preparation's span for the initial save, each task's
// span for the save after the task. Spans are exported to a collector of our
// own in this process, so the saved texts can be checked against them.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/telemetry/trace_context.hpp"
#include "tests/runtime/durable_fixtures.hpp"
#include "tests/telemetry/fake_collector.hpp"

namespace tamzel::runtime::testing {
namespace {

using trace_context::testing::FakeCollector;
using trace_context::testing::ReceivedSpan;
using trace_context::testing::trace_parent_of;

FakeCollector& collector() { return trace_context::testing::process_collector("durable-trace-test"); }

TEST(DurableTraceTest, SavedSnapshotsNameTheSpanTheyWereSavedIn) {
  FakeCollector& c = collector();
  Durable d;
  auto root = tasks({"a", "b"});
  WorkflowSnapshot s = d.start(*root, "in");
  ASSERT_TRUE(d.walk(*root, s, bytes("in")));
  ASSERT_EQ(d.store.saved.size(), 3u);

  const auto spans = c.wait_for_named("instance_id", d.id, {"lifecycle.prepare_run", "workflow", "task", "task"});
  const ReceivedSpan* prepare = nullptr;
  const ReceivedSpan* walk = nullptr;
  std::map<std::string, const ReceivedSpan*> tasks;
  for (const ReceivedSpan& r : spans) {
    if (r.span.name() == "lifecycle.prepare_run") prepare = &r;
    if (r.span.name() == "workflow") walk = &r;
    if (r.span.name() == "task") tasks[r.attribute("task_id").value_or("?")] = &r;
  }
  ASSERT_TRUE(prepare && walk && tasks.count("a") && tasks.count("b"));

  EXPECT_EQ(d.store.saved[0].trace_parent, trace_parent_of(*prepare));
  EXPECT_EQ(d.store.saved[1].trace_parent, trace_parent_of(*tasks["a"]));
  EXPECT_EQ(d.store.saved[2].trace_parent, trace_parent_of(*tasks["b"]));
  EXPECT_EQ(tasks["a"]->span.parent_span_id(), walk->span.span_id());
  EXPECT_EQ(tasks["a"]->span.trace_id(), walk->span.trace_id());
}

}  // namespace
}  // namespace tamzel::runtime::testing
