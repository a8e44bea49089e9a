// Where an instance goes after a completed task, when it is complete, and
// the small computations of the worker's schedule.
#include <gtest/gtest.h>

#include "core/graph/fork.hpp"
#include "runtime/worker/jitter.hpp"
#include "runtime/worker/position.hpp"
#include "tests/worker/worker_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using worker::move_after_task;
using Kind = graph::Next::Kind;

// An instance of `root` in progress at `at`, with `done` completed in that
// order (each output "<id>-out").
WorkflowSnapshot at_task(std::string_view at, const std::vector<const char*>& done = {}) {
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", kDefinition, bytes("in"));
  for (const char* id : done) s.mark_task_completed(tid(id), bytes(std::string(id) + "-out"));
  s.update_position(ExecutionPosition::AtTask{tid(at)});
  return s;
}

// Completes `id` the way settling does and answers what the graph said
// follows it.
Result<graph::Next, RuntimeError> settle(const WorkflowContinuation& root, WorkflowSnapshot& s, std::string_view id) {
  s.mark_task_completed(tid(id), bytes(std::string(id) + "-out"));
  return move_after_task(root, tid(id), s);
}

// The same, answering where the instance went.
ExecutionPosition complete(const WorkflowContinuation& root, WorkflowSnapshot& s, std::string_view id) {
  auto moved = settle(root, s, id);
  EXPECT_TRUE(moved.ok()) << moved.error().message();
  return *position_of(s);
}

ExecutionPosition task_at(std::string_view id) { return ExecutionPosition::AtTask{tid(id)}; }

TEST(WorkerPositionTest, ATaskBeforeADelayParksThereWithThePassThroughValueRecorded) {
  auto root = task("a", delay("d", Duration::from_secs(10), tagged_task("b", 2, {"gpu"})));
  WorkflowSnapshot s = at_task("a");
  const UtcInstant before = UtcInstant::now();
  const ExecutionPosition moved = complete(*root, s, "a");

  const auto* parked = moved.get_if<ExecutionPosition::AtDelay>();
  ASSERT_NE(parked, nullptr);
  EXPECT_EQ(parked->delay_id, tid("d"));
  EXPECT_EQ(parked->next_task_id, tid("b"));
  EXPECT_GE(parked->entered_at, before);
  EXPECT_EQ(parked->wake_at, parked->entered_at.saturating_add(Duration::from_secs(10)));
  // The delay already counts as done, passing a's output on; the hint is b's.
  EXPECT_EQ(text_of(*s.get_task_result_bytes(tid("d"))), "a-out");
  EXPECT_EQ(s.state.get_if<InProgress>()->last_completed_task_id, tid("d"));
  EXPECT_EQ(s.task_priority, 2);
  EXPECT_EQ(s.task_tags, std::vector<std::string>{"gpu"});
}

TEST(WorkerPositionTest, TheLastTaskBeforeAnEndingSignalWaitParksWithoutTimeoutOrHint) {
  auto root = tagged_task("a", 1, {"cpu"}, signal_wait("s", "approve"));
  WorkflowSnapshot s = at_task("a");
  s.set_task_hint(root->first_task_hint());
  const ExecutionPosition moved = complete(*root, s, "a");

  EXPECT_EQ(moved, ExecutionPosition(ExecutionPosition::AtSignal{tid("s"), "approve", std::nullopt, std::nullopt}));
  EXPECT_EQ(s.task_priority, std::nullopt);
  EXPECT_TRUE(s.task_tags.empty());
  EXPECT_EQ(s.get_task_result(tid("s")), nullptr) << "a signal wait records nothing until its event";
}

TEST(WorkerPositionTest, ASignalWaitWithTimeoutWakesThen) {
  auto root = task("a", timed_signal("s", "approve", Duration::from_secs(5), task("b")));
  WorkflowSnapshot s = at_task("a");
  const ExecutionPosition moved = complete(*root, s, "a");
  const auto* parked = moved.get_if<ExecutionPosition::AtSignal>();
  ASSERT_NE(parked, nullptr);
  ASSERT_TRUE(parked->wake_at.has_value());
  EXPECT_EQ(parked->next_task_id, tid("b"));
}

// Each case carries one snapshot through the completions in turn, so the
// branch records the walk writes are what later steps find.
TEST(WorkerPositionTest, ForkBranchesRunOneAfterAnotherThenTheJoin) {
  std::vector<OwnedNode> branches;
  branches.push_back(tasks({"a1", "a2"}));
  branches.push_back(task("b1"));
  auto root = fork(std::move(branches), task("j", task("after")));
  const auto& the_fork = std::get<WorkflowContinuation::Fork>(root->node());

  const std::pair<const char*, const char*> steps[] = {{"a1", "a2"}, {"a2", "b1"}, {"b1", "j"}, {"j", "after"}};
  WorkflowSnapshot s = at_task("a1");
  for (const auto& [completed, expected] : steps) {
    EXPECT_EQ(complete(*root, s, completed), task_at(expected)) << completed;
  }
  // Each branch's output is recorded under its branch record; a branch's
  // first task keeps its own result.
  EXPECT_EQ(text_of(graph::finished_branch_result(the_fork, *the_fork.branches[0], s)->output), "a2-out");
  EXPECT_EQ(text_of(*s.get_task_result_bytes(tid("a1"))), "a1-out");

  // A branch already recorded is not run again: straight to the join.
  WorkflowSnapshot later = at_task("a1");
  graph::record_branch_result(the_fork, *the_fork.branches[1], bytes("b1-out"), later, UtcInstant::now());
  later.update_position(ExecutionPosition::AtTask{tid("a1")});
  EXPECT_EQ(complete(*root, later, "a1"), task_at("a2"));
  EXPECT_EQ(complete(*root, later, "a2"), task_at("j"));
}

TEST(WorkerPositionTest, AForkFurtherDownTheChainLeavesTheBranchesOfAnEarlierOneAlone) {
  // fork(a1 | b1) -> j1 -> fork(c1 | d1) -> j2: the walk passes the second
  // fork on its way through j1's chain; only the fork that holds the task
  // decides where its branch ends lead.
  auto second = [] {
    std::vector<OwnedNode> branches;
    branches.push_back(task("c1"));
    branches.push_back(task("d1"));
    return fork(std::move(branches), task("j2"));
  };
  std::vector<OwnedNode> branches;
  branches.push_back(task("a1"));
  branches.push_back(task("b1"));
  auto root = fork(std::move(branches), task("j1", second()));

  const std::pair<const char*, const char*> cases[] = {{"a1", "b1"}, {"b1", "j1"}, {"j1", "c1"}, {"c1", "d1"},
                                                       {"d1", "j2"}};
  WorkflowSnapshot s = at_task("a1");
  for (const auto& [completed, expected] : cases) {
    EXPECT_EQ(complete(*root, s, completed), task_at(expected)) << completed;
  }
  // The last task of the chain stays where it is, not sent back to a join.
  EXPECT_EQ(complete(*root, s, "j2"), task_at("j2"));
}

TEST(WorkerPositionTest, TheWorkflowEndsOnlyWhereTheGraphSaysSo) {
  std::vector<OwnedNode> branches;
  branches.push_back(task("a1"));
  branches.push_back(task("b1"));
  auto no_join = fork(std::move(branches));
  WorkflowSnapshot s = at_task("a1");
  EXPECT_EQ(settle(*no_join, s, "a1")->kind, Kind::Task);
  EXPECT_EQ(settle(*no_join, s, "b1")->kind, Kind::End) << "a fork without join ends with its last branch";
  EXPECT_EQ(*position_of(s), task_at("b1"));
  EXPECT_EQ(text_of(*s.get_last_task_output()), "b1-out");

  auto chain = tasks({"a", "b"});
  s = at_task("a");
  EXPECT_EQ(settle(*chain, s, "a")->kind, Kind::Task);
  EXPECT_EQ(settle(*chain, s, "b")->kind, Kind::End);
  EXPECT_EQ(*position_of(s), task_at("b")) << "the last task stays where it is";

  // A wait at the end is not the end: the instance parks there, and the
  // store ends the workflow once the wait is over.
  auto ending_delay = task("a", delay("d", Duration::from_secs(10)));
  s = at_task("a");
  auto parked = settle(*ending_delay, s, "a");
  EXPECT_EQ(parked->kind, Kind::Delay);
  EXPECT_EQ(parked->after, nullptr);
  const auto* at_delay = position_of(s)->get_if<ExecutionPosition::AtDelay>();
  ASSERT_NE(at_delay, nullptr);
  EXPECT_EQ(at_delay->next_task_id, std::nullopt);

  auto ending_wait = task("a", signal_wait("s", "go"));
  s = at_task("a");
  EXPECT_EQ(settle(*ending_wait, s, "a")->kind, Kind::Signal);
  EXPECT_TRUE(position_of(s)->is<ExecutionPosition::AtSignal>());
}

TEST(WorkerPositionTest, ADelayBeyondTheDateRangeLeavesTheInstanceWhereItWas) {
  auto root = task("a", delay("d", Duration::max(), task("b")));
  WorkflowSnapshot s = at_task("a");
  s.mark_task_completed(tid("a"), bytes("a-out"));
  auto moved = move_after_task(*root, tid("a"), s);
  ASSERT_FALSE(moved.ok());
  EXPECT_EQ(moved.error().message(), "Cannot resume workflow: Source duration value is out of range for the target type");
  EXPECT_EQ(*position_of(s), task_at("a"));
}

TEST(WorkerScheduleTest, JitterIsFixedPerWorkerIdAndShorterThanTheInterval) {
  EXPECT_EQ(worker::poll_jitter("worker-1", Duration::from_secs(30)), Duration(16, 947'868'958));
  EXPECT_EQ(worker::poll_jitter("worker-1", Duration::from_secs(30)),
            worker::poll_jitter("worker-1", Duration::from_secs(30)));
  EXPECT_NE(worker::poll_jitter("worker-1", Duration::from_secs(30)),
            worker::poll_jitter("worker-2", Duration::from_secs(30)));
  for (Duration interval : {Duration::from_nanos(1), Duration::from_millis(7), Duration::from_secs(3600)}) {
    EXPECT_LT(worker::poll_jitter("w", interval), interval);
  }
  EXPECT_TRUE(worker::poll_jitter("w", Duration()).is_zero());
  EXPECT_LT(worker::poll_jitter("w", Duration::max()), Duration::max());
}

TEST(WorkerScheduleTest, TheHeartbeatPeriodIsExactlyHalfTheLease) {
  struct Case {
    Duration lease;
    Duration period;
  };
  const Case cases[] = {
      {Duration::from_secs(300), Duration::from_secs(150)},
      {Duration::from_secs(301), Duration(150, 500'000'000)},
      {Duration(3, 1), Duration(1, 500'000'000)},
      {Duration::from_nanos(3), Duration::from_nanos(1)},
      {Duration::from_nanos(1), Duration()},
  };
  for (const auto& c : cases) EXPECT_EQ(worker::heartbeat_period(c.lease), c.period) << c.lease.debug_text();
}

TEST(WorkerScheduleTest, PanicMessages) {
  auto thrown = [](auto value) {
    try {
      throw value;
    } catch (...) {
      return worker::extract_panic_message(std::current_exception());
    }
  };
  EXPECT_EQ(thrown("static text"), "static text");
  EXPECT_EQ(thrown(std::string("owned text")), "owned text");
  EXPECT_EQ(thrown(std::runtime_error("what it says")), "what it says");
  EXPECT_EQ(thrown(42), "Task panicked with unknown payload");
}

}  // namespace
}  // namespace tamzel::runtime::testing
