#include <gtest/gtest.h>

#include <functional>

#include "core/graph/fork.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/runtime/durable_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using P = ExecutionPosition;
using SignalKind = persistence::SignalKind;

std::string error_text(const Result<SharedBytes, RuntimeError>& r) {
  return r.ok() ? "<ok: " + text_of(r.value()) + ">" : r.error().message();
}

std::vector<std::string> span_names() {
  std::vector<std::string> out;
  for (const auto& span : log::testing::test_log().recorder->spans()) out.push_back(span.name);
  return out;
}

std::size_t count_of(const std::vector<std::string>& names, std::string_view name) {
  return static_cast<std::size_t>(std::count(names.begin(), names.end(), name));
}

template <class Pos>
std::vector<const WorkflowSnapshot*> saved_at(const RecordingStore& store) {
  std::vector<const WorkflowSnapshot*> out;
  for (const auto& s : store.saved) {
    const ExecutionPosition* p = s.state.position();
    if (p && p->is<Pos>()) out.push_back(&s);
  }
  return out;
}

class DurableForkLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { log::testing::test_log().clear(); }
  Durable d;
};

// [x] finishes, [y, dy 20 s, y2] parks after y, [z, dz 10 s] parks after z.
OwnedNode parking_fork() {
  std::vector<OwnedNode> branches;
  branches.push_back(task("x"));
  branches.push_back(task("y", delay("dy", Duration::from_secs(20), task("y2"))));
  branches.push_back(task("z", delay("dz", Duration::from_secs(10))));
  return fork(std::move(branches), task("J"));
}

TEST_F(DurableForkLoopTest, ForkParksUntilItsLatestBranchDelayAndKeepsTheFinishedBranches) {
  auto root = parking_fork();
  const UtcInstant latest = kT0.saturating_add(Duration::from_secs(20));
  const StatusReport parked = d.run(*root, "in");
  EXPECT_EQ(parked.status, WorkflowStatus(WorkflowStatus::Waiting{latest, tid("fork")}));
  EXPECT_EQ(d.script.task_ids(), (std::vector<std::string>{"x", "y", "z"}));

  const WorkflowSnapshot& stored = d.stored();
  const auto* at_fork = position_is<P::AtFork>(stored);
  ASSERT_NE(at_fork, nullptr);
  EXPECT_EQ(at_fork->wake_at, latest);
  EXPECT_EQ(at_fork->completed_branches, graph::build_completed_branches({{"x", bytes("in>x")}}));
  // What the branch walks stored is kept: the parked fork reloaded it.
  EXPECT_EQ(text_of(*stored.get_task_result_bytes(tid("y"))), "in>y");
  EXPECT_EQ(text_of(*stored.get_task_result_bytes(tid("dz"))), "in>z");

  const auto parks = log::testing::test_log().recorder->events("parking branch at delay");
  ASSERT_EQ(parks.size(), 2u);
  EXPECT_EQ(parks[0].fields, std::vector<std::string>{"delay_id=" + tid("dy").to_hex()});
  EXPECT_EQ(parks[0].span_names, (std::vector<std::string>{"workflow", "fork"}));
}

TEST_F(DurableForkLoopTest, ResumedForkRunsWhatItsParkedBranchesLeftAndJoinsAllThree) {
  auto root = parking_fork();
  d.run(*root, "in");
  d.clock.advance(Duration::from_secs(15));
  EXPECT_TRUE(d.resume(*root).status.is<WorkflowStatus::Waiting>());

  d.clock.advance(Duration::from_secs(5));
  const StatusReport report = d.resume(*root);
  ASSERT_EQ(report.status, WorkflowStatus(WorkflowStatus::Completed{}));
  // y had finished before its branch parked: the branch goes on at y2 with
  // y's output instead of counting as finished with it.
  EXPECT_EQ(d.script.task_ids(), (std::vector<std::string>{"x", "y", "z", "y2", "J"}));
  EXPECT_EQ(d.script.inputs_of("y2"), std::vector<std::string>{"in>y"});
  const Bytes join_input = graph::encode_join_input({{"x", bytes("in>x")}, {"y", bytes("in>y>y2")}, {"z", bytes("in>z")}});
  EXPECT_EQ(d.script.inputs_of("J"), std::vector<std::string>{std::string(as_text(join_input))});

  // The fork's save moves to the join (the join task, having no next node,
  // leaves it there).
  const auto joins = saved_at<P::AtJoin>(d.store);
  ASSERT_FALSE(joins.empty());
  EXPECT_EQ(position_is<P::AtJoin>(*joins[0])->join_id, tid("J"));
  EXPECT_EQ(joins[0]->get_task_result(tid("J")), nullptr);
}

// Every node run inside a fork branch or a chosen chain keeps its own result
// after the run, the first and middle ones included: the branch's record is
// a key of its own, and the walk's saves do not put its stale copy over what
// the branch walks stored.
TEST_F(DurableForkLoopTest, EveryNodeOfBranchesAndChosenChainsKeepsItsOwnResult) {
  std::vector<OwnedNode> branches;
  branches.push_back(tasks({"a", "b", "c"}));
  branches.push_back(tasks({"d", "e"}));
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("k", tasks({"x", "y"}));
  auto root = fork(std::move(branches), task("J", branch("br", std::move(chains), nullptr, task("end"))));
  d.script.bodies["J"] = [](std::string_view) { return ok("J"); };
  d.script.bodies["br::key_fn"] = [](std::string_view) { return ok("\"k\""); };
  ASSERT_EQ(d.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Completed{}));

  const std::pair<const char*, const char*> expected[] = {
      {"a", "in>a"}, {"b", "in>a>b"}, {"c", "in>a>b>c"}, {"d", "in>d"}, {"e", "in>d>e"},
      {"J", "J"},    {"x", "J>x"},    {"y", "J>x>y"},
  };
  for (const auto& [id, output] : expected) {
    auto stored = d.store.inner.load_task_result_now(d.id, tid(id));
    ASSERT_TRUE(stored.ok()) << id;
    EXPECT_EQ(stored->has_value() ? text_of(**stored) : "<none>", output) << id;
  }
  EXPECT_EQ(d.script.inputs_of("end"), std::vector<std::string>{R"({"branch":"k","result":null})"});
}

// A branch costs the store one write per body it runs and no read of the
// instance: the walk already holds what a branch needs, a result waits to be
// stored until the next body runs, and the branch's last results go with its
// own record. Nothing waiting is lost: every node keeps its result.
TEST_F(DurableForkLoopTest, EachBranchWritesOncePerBodyItRunsAndReadsNothing) {
  struct Case {
    const char* name;
    std::function<OwnedNode()> branch;
    std::size_t writes;
    std::vector<const char*> results;
  };
  const Case cases[] = {
      {"one task", [] { return task("a"); }, 1, {"a"}},
      {"three tasks", [] { return tasks({"a", "b", "c"}); }, 3, {"a", "b", "c"}},
      {"child workflow", [] { return child("C", tasks({"x", "y"})); }, 2, {"x", "y", "C"}},
      {"keyed branch node",
       [] {
         std::vector<std::pair<std::string, OwnedNode>> chains;
         chains.emplace_back("k", tasks({"x", "y"}));
         return branch("br", std::move(chains), nullptr);
       },
       2,
       {"x", "y", "br"}},
  };
  for (const Case& c : cases) {
    Durable run;
    run.script.bodies["br::key_fn"] = [](std::string_view) { return ok("\"k\""); };
    std::vector<OwnedNode> branches;
    branches.push_back(c.branch());
    branches.push_back(task("z"));
    auto root = fork(std::move(branches), task("J"));
    ASSERT_EQ(run.run(*root, "in").status, WorkflowStatus(WorkflowStatus::Completed{})) << c.name;
    EXPECT_EQ(run.store.count("save_task_results"), c.writes + 1) << c.name << " (z's branch is one)";
    EXPECT_EQ(run.store.count("save_task_result"), 0u) << c.name;
    EXPECT_EQ(run.store.count("load_snapshot"), 0u) << c.name;
    std::vector<std::string> ids(c.results.begin(), c.results.end());
    ids.insert(ids.end(), {"z", "J"});
    for (const auto& id : ids) {
      auto stored = run.store.inner.load_task_result_now(run.id, tid(id));
      EXPECT_TRUE(stored.ok() && stored->has_value()) << c.name << ": " << id;
    }
  }
}

// What a branch finished stays stored when the branch then fails, though it
// was waiting to go with a later write.
TEST_F(DurableForkLoopTest, ABranchThatFailsKeepsWhatItFinished) {
  std::vector<OwnedNode> branches;
  branches.push_back(child("C", task("x"), delay("never", Duration::max())));
  auto root = fork(std::move(branches), task("J"));
  const StatusReport report = d.run(*root, "in");
  EXPECT_EQ(report.status, WorkflowStatus(WorkflowStatus::Failed{
                               "Cannot resume workflow: Source duration value is out of range for the target type"}));
  for (const char* id : {"x", "C"}) {
    auto stored = d.store.inner.load_task_result_now(d.id, tid(id));
    ASSERT_TRUE(stored.ok()) << id;
    EXPECT_EQ(stored->has_value() ? text_of(**stored) : "<none>", "in>x") << id;
  }
}

TEST_F(DurableForkLoopTest, ForkWhoseBranchesAreAllStoredGoesStraightToItsJoin) {
  std::vector<OwnedNode> branches;
  branches.push_back(task("a"));
  branches.push_back(task("b"));
  auto root = fork(std::move(branches), task("J"));
  d.run(*root, "in");
  const auto joins = saved_at<P::AtJoin>(d.store);
  ASSERT_FALSE(joins.empty());
  // As if the process had stopped before the join ran.
  d.store.put(*joins[0]);
  d.script.calls.clear();
  log::testing::test_log().clear();
  const std::size_t saves = d.store.saved.size();

  EXPECT_EQ(output_text(d.resume(*root)), std::string(as_text(graph::encode_join_input(
                                              {{"a", bytes("in>a")}, {"b", bytes("in>b")}}))) + ">J");
  EXPECT_EQ(d.script.task_ids(), std::vector<std::string>{"J"});
  EXPECT_EQ(count_of(span_names(), "fork"), 0u);
  EXPECT_EQ(d.store.saved.size() - saves, 2u) << "the join's step and finalization, nothing at the fork";
}

TEST_F(DurableForkLoopTest, BranchThatFailsOrWaitsForASignalStopsTheFork) {
  struct Case {
    const char* name;
    OwnedNode middle;
    WorkflowStatus status;
  };
  std::vector<Case> cases;
  cases.push_back({"failure", task("bad"), WorkflowStatus::Failed{"bad failed"}});
  cases.push_back({"signal", signal_wait("s", "go"), WorkflowStatus::AwaitingSignal{tid("s"), "go", std::nullopt}});
  for (auto& c : cases) {
    Durable run;
    run.script.bodies["bad"] = [](std::string_view) { return fail("bad failed"); };
    std::vector<OwnedNode> branches;
    branches.push_back(task("x", delay("dx", Duration::from_secs(5))));
    branches.push_back(std::move(c.middle));
    branches.push_back(task("z"));
    auto root = fork(std::move(branches), task("J"));
    EXPECT_EQ(run.run(*root, "in").status, c.status) << c.name;
    EXPECT_EQ(run.script.inputs_of("z"), std::vector<std::string>{}) << c.name;
    EXPECT_TRUE(saved_at<P::AtFork>(run.store).empty()) << c.name;
  }
}

TEST_F(DurableForkLoopTest, ForkWithoutJoinEndsTheWalkWithTheLastBranchOutput) {
  std::vector<OwnedNode> branches;
  branches.push_back(task("a"));
  branches.push_back(task("b"));
  auto root = fork(std::move(branches));
  d.script.bodies["a"] = [](std::string_view) { return ok("A"); };
  d.script.bodies["b"] = [](std::string_view) { return ok("B"); };
  WorkflowSnapshot s = d.start(*root, "in");
  EXPECT_EQ(error_text(d.walk(*root, s, bytes("in"))), "<ok: B>");
  const WorkflowSnapshot& last = d.store.saved.back();
  EXPECT_EQ(text_of(*last.get_task_result_bytes(tid("a"))), "A");
  EXPECT_EQ(text_of(*last.get_task_result_bytes(tid("b"))), "B");
  EXPECT_EQ(*last.state.position(), P(P::AtTask{tid("a")}));
}

TEST_F(DurableForkLoopTest, LoopCheckpointsEachIterationAndRecordsItsResult) {
  auto root = loop("L", task("body"), 3, OnMaxPolicy::Fail, task("after"));
  d.script.script("body", {[] { return again("1"); }, [] { return again("2"); }, [] { return done("3"); }});
  EXPECT_EQ(output_text(d.run(*root, "in")), "3>after");
  EXPECT_EQ(d.script.inputs_of("body"), (std::vector<std::string>{"in", "1", "2"}));

  // The first save at each counter is the loop's own; the body's saves that
  // follow leave the position where it is.
  std::vector<const WorkflowSnapshot*> progress;
  for (const WorkflowSnapshot* s : saved_at<P::InLoop>(d.store)) {
    if (progress.empty() || *progress.back()->state.position() != *s->state.position()) progress.push_back(s);
  }
  ASSERT_EQ(progress.size(), 2u);
  for (std::uint32_t i = 0; i < 2; ++i) {
    EXPECT_EQ(*progress[i]->state.position(), P(P::InLoop{tid("L"), i + 1, tid("body")}));
    EXPECT_EQ(progress[i]->loop_iterations.at(tid("L")), i + 1);
    EXPECT_EQ(progress[i]->get_task_result(tid("body")), nullptr) << "the next iteration runs the body again";
  }
  const WorkflowSnapshot& before_after = d.store.saved[d.store.saved.size() - 3];
  EXPECT_EQ(text_of(*before_after.get_task_result_bytes(tid("L"))), "3");
  EXPECT_TRUE(before_after.loop_iterations.empty());
}

TEST_F(DurableForkLoopTest, LoopInterruptedInsideAnIterationContinuesAtItsCounter) {
  auto root = loop("L", task("body"), 5, OnMaxPolicy::Fail, task("after"));
  d.script.script("body", {[] { return again("1"); }, [] { return again("2"); }, [&] {
                             d.store.request(d.id, SignalKind::Pause);
                             return done("3");
                           }});
  EXPECT_TRUE(d.run(*root, "in").status.is<WorkflowStatus::Paused>());
  EXPECT_EQ(d.stored().loop_iterations.at(tid("L")), 2u);
  ASSERT_TRUE(block_on(d.store.unpause(d.id)));

  // Iteration 2 passes the body's stored result instead of running it again.
  EXPECT_EQ(output_text(d.resume(*root)), "3>after");
  EXPECT_EQ(d.script.inputs_of("body").size(), 3u);
}

TEST_F(DurableForkLoopTest, LoopStoppedBeforeItsNextIterationRanResumes) {
  auto root = task("a", loop("L", task("t"), 3, OnMaxPolicy::Fail, task("after")));
  d.script.script("t", {[] { return again("1"); }, [] { return done("2"); }});
  // The pause request arrives with the loop's first progress save, so the
  // second iteration stops at its first guard, before t has run again.
  d.store.before = [&, saves = 0](std::string_view op) mutable {
    if (op == "save_snapshot" && ++saves == 3) d.store.request(d.id, SignalKind::Pause);
  };
  EXPECT_TRUE(d.run(*root, "in").status.is<WorkflowStatus::Paused>());
  EXPECT_EQ(d.script.inputs_of("t").size(), 1u);
  d.store.before = nullptr;
  ASSERT_TRUE(block_on(d.store.unpause(d.id)));

  EXPECT_EQ(output_text(d.resume(*root)), "2>after");
  EXPECT_EQ(d.script.inputs_of("t").size(), 2u);
}

TEST_F(DurableForkLoopTest, StoredCounterAtTheLimitFailsWithoutRunningTheBody) {
  auto root = loop("L", task("body"), 3, OnMaxPolicy::ExitWithLast);
  WorkflowSnapshot s = d.start(*root, "in");
  s.set_loop_iteration(tid("L"), 3);
  EXPECT_EQ(error_text(d.walk(*root, s, bytes("in"))),
            "Loop '" + tid("L").to_hex() + "' exceeded max iterations (3)");
  EXPECT_TRUE(d.script.calls.empty());
}

TEST_F(DurableForkLoopTest, LoopBodyEndingInADelayParksAndResumesIntoItsNextIteration) {
  auto root = loop("L", task("b", delay("d", Duration::from_secs(5))), 3, OnMaxPolicy::Fail, task("after"));
  d.script.script("b", {[] { return again("1"); }, [] { return done("2"); }});
  EXPECT_TRUE(d.run(*root, "in").status.is<WorkflowStatus::Waiting>());
  // The delay is the body's last node, not the workflow's: the park names the
  // loop's next run, so the resume does not take it for the end.
  EXPECT_EQ(position_is<P::AtDelay>(d.stored())->next_task_id, tid("b"));

  d.clock.advance(Duration::from_secs(5));
  EXPECT_TRUE(d.resume(*root).status.is<WorkflowStatus::Waiting>()) << "parked again in the second iteration";
  EXPECT_EQ(d.stored().loop_iterations.at(tid("L")), 1u);

  d.clock.advance(Duration::from_secs(5));
  EXPECT_EQ(output_text(d.resume(*root)), "2>after");
  EXPECT_EQ(d.script.inputs_of("b"), (std::vector<std::string>{"in", "1"}));
}

TEST_F(DurableForkLoopTest, ChildWorkflowEndingInADelayResumesIntoTheNodeAfterIt) {
  auto root = child("kid", task("c", delay("d", Duration::from_secs(5))), task("after"));
  EXPECT_TRUE(d.run(*root, "in").status.is<WorkflowStatus::Waiting>());
  EXPECT_EQ(position_is<P::AtDelay>(d.stored())->next_task_id, tid("after"));
  d.clock.advance(Duration::from_secs(5));
  EXPECT_EQ(output_text(d.resume(*root)), "in>c>after");
}

// A loop inside a branch saves the branch walk's own copy over the stored
// snapshot; what was stored before the loop, by the walk itself or by the
// walks nested in it (a nested fork's branches), must survive that save.
TEST_F(DurableForkLoopTest, BranchNodesStoredBeforeALoopSurviveItsSaves) {
  auto then_loop = [] {
    return loop("L2", task("b2"), 2, OnMaxPolicy::ExitWithLast, delay("dz", Duration::from_secs(5), task("c")));
  };
  struct Case {
    const char* name;
    OwnedNode branch;
    std::vector<std::string> run_once;
  };
  std::vector<Case> cases;
  cases.push_back({"task", task("a", then_loop()), {"a"}});
  std::vector<OwnedNode> nested;
  nested.push_back(task("p"));
  nested.push_back(task("q"));
  cases.push_back({"nested fork", task("a", fork(std::move(nested), task("j", then_loop()))), {"a", "p", "q", "j"}});

  for (auto& c : cases) {
    Durable run;
    std::vector<OwnedNode> branches;
    branches.push_back(std::move(c.branch));
    auto root = fork(std::move(branches), task("J"));
    run.script.bodies["b2"] = [](std::string_view) { return again("v"); };
    EXPECT_TRUE(run.run(*root, "in").status.is<WorkflowStatus::Waiting>()) << c.name;
    run.clock.advance(Duration::from_secs(5));
    EXPECT_EQ(run.resume(*root).status, WorkflowStatus(WorkflowStatus::Completed{})) << c.name;
    for (const auto& id : c.run_once) EXPECT_EQ(run.script.inputs_of(id).size(), 1u) << c.name << ": " << id;
    EXPECT_EQ(run.script.inputs_of("b2").size(), 2u) << c.name;
    EXPECT_EQ(run.script.inputs_of("c"), std::vector<std::string>{"v"}) << c.name;
  }
}

TEST_F(DurableForkLoopTest, LoopInsideABranchSavesItsCounterButNeverMovesThePosition) {
  std::vector<OwnedNode> branches;
  branches.push_back(loop("L2", task("b2"), 2, OnMaxPolicy::ExitWithLast));
  auto root = fork(std::move(branches));
  // While the body runs, the store holds no result for it (one from the
  // iteration before would be passed by a resume instead of running).
  std::vector<bool> stored_while_running;
  d.script.bodies["b2"] = [&](std::string_view) {
    stored_while_running.push_back(d.stored().get_task_result(tid("b2")) != nullptr);
    return again("v");
  };
  WorkflowSnapshot s = d.start(*root, "in");
  EXPECT_EQ(error_text(d.walk(*root, s, bytes("in"))), "<ok: v>");
  EXPECT_EQ(stored_while_running, (std::vector<bool>{false, false}));
  EXPECT_TRUE(saved_at<P::InLoop>(d.store).empty());
  bool counter_saved = false;
  for (const auto& saved : d.store.saved) {
    auto it = saved.loop_iterations.find(tid("L2"));
    counter_saved |= it != saved.loop_iterations.end() && it->second == 1;
  }
  EXPECT_TRUE(counter_saved);

  std::vector<std::string> loop_fields;
  for (const auto& span : log::testing::test_log().recorder->spans()) {
    if (span.name == "loop") loop_fields = span.fields;
  }
  EXPECT_EQ(loop_fields, std::vector<std::string>{"loop_id=L2"});
}

}  // namespace
}  // namespace tamzel::runtime::testing
