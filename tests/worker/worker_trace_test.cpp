// With span export set up, a worker continues the trace offered with a task:
// its "workflow" span is a child of that trace parent, and
// the snapshot it saves names the span the task was settled in. Spans go to
// a collector of our own in this process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "runtime/telemetry/trace_context.hpp"
#include "tests/telemetry/fake_collector.hpp"
#include "tests/worker/worker_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using trace_context::testing::FakeCollector;
using trace_context::testing::hex;
using trace_context::testing::ReceivedSpan;
using trace_context::testing::trace_parent_of;

FakeCollector& collector() { return trace_context::testing::process_collector("worker-trace-test"); }

// The instance's spans by name, once those named have arrived. More kinds
// of span carry the instance id (its submission's, for one) than a test
// looks at: how many have arrived says nothing of which.
std::map<std::string, ReceivedSpan> spans_of(FakeCollector& c, std::string_view instance_id,
                                             const std::vector<std::string>& names) {
  std::map<std::string, ReceivedSpan> named;
  for (const ReceivedSpan& r : c.wait_for_named("instance_id", instance_id, names)) named.emplace(r.span.name(), r);
  return named;
}

TEST(WorkerTraceTest, TheWorkflowSpanContinuesTheOfferedTrace) {
  FakeCollector& c = collector();
  WorkerEnv env;
  auto wf = external(tasks({"a", "b"}));
  env.submit(*wf, "traced", "in");
  // As the PostgreSQL store offers it (the in-memory store offers none).
  persistence::AvailableTask offered = env.poll().at(0);
  offered.trace_parent = "00-0af7651916cd43dd8448eb211c80319c-b7ad6b7169203331-01";
  ASSERT_TRUE(env.execute(*wf, offered).ok());

  auto spans = spans_of(c, "traced", {"workflow", "task", "settle_result"});
  ASSERT_TRUE(spans.count("workflow") && spans.count("task") && spans.count("settle_result"));
  EXPECT_EQ(hex(spans["workflow"].span.trace_id()), "0af7651916cd43dd8448eb211c80319c");
  EXPECT_EQ(hex(spans["workflow"].span.parent_span_id()), "b7ad6b7169203331");
  EXPECT_EQ(spans["task"].span.parent_span_id(), spans["workflow"].span.span_id());
  EXPECT_EQ(env.stored("traced").trace_parent, trace_parent_of(spans["settle_result"]));
}

TEST(WorkerTraceTest, WithoutAUsableTraceParentTheWorkflowSpanStartsATraceOfItsOwn) {
  FakeCollector& c = collector();
  for (const char* stored : {"", "not a trace parent", "00-00000000000000000000000000000000-b7ad6b7169203331-01"}) {
    WorkerEnv env;
    auto wf = external(task("a"));
    const std::string id = std::string("untraced-") + std::to_string(std::strlen(stored));
    env.submit(*wf, id, "in");
    persistence::AvailableTask offered = env.poll().at(0);
    offered.trace_parent = *stored ? std::optional<std::string>(stored) : std::nullopt;
    ASSERT_TRUE(env.execute(*wf, offered).ok()) << stored;
    auto spans = spans_of(c, id, {"workflow"});
    ASSERT_TRUE(spans.count("workflow")) << stored;
    EXPECT_TRUE(spans["workflow"].span.parent_span_id().empty()) << stored;
  }
}

}  // namespace
}  // namespace tamzel::runtime::testing
