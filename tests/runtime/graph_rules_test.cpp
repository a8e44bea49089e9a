// The graph's own answers, which the walks, the worker and the stores all
// act on: what a task receives, where a worker may not go, and how a
// parked wait moves on.
#include <gtest/gtest.h>

#include "core/graph/follow.hpp"
#include "core/graph/fork.hpp"
#include "core/graph/waits.hpp"
#include "core/crypto/sha256.hpp"
#include "tests/runtime/walk_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using graph::Next;

const DefinitionHash kGraphDefinition = DefinitionHash(Hash32(crypto::sha256("graph")));

TaskId tid(std::string_view id) { return TaskId::from(id); }

WorkflowSnapshot started(const std::vector<std::pair<const char*, const char*>>& done = {}) {
  WorkflowSnapshot s = WorkflowSnapshot::with_initial_input("i", kGraphDefinition, bytes("in"));
  for (const auto& [id, output] : done) s.mark_task_completed(tid(id), bytes(output));
  return s;
}

std::string input_text(const W& root, std::string_view task, const WorkflowSnapshot& s) {
  auto input = graph::input_of(root, tid(task), s);
  EXPECT_TRUE(input.ok());
  return input.ok() && *input ? text_of(**input) : "<none>";
}

// Nested forks need ids of their own: their branch records are keyed by them.
OwnedNode named_fork(std::string id, std::vector<OwnedNode> branches, OwnedNode join) {
  W::Fork f;
  f.id = std::move(id);
  for (auto& b : branches) f.branches.emplace_back(std::move(b));
  f.join_task = std::move(join);
  return make_owned(std::move(f));
}

TEST(GraphInputTest, EachTaskReceivesWhatTheWalksHandItOn) {
  // t -> fork(a1 -> a2 | fork2(x | y) -> j2) -> j -> d -> s -> z
  std::vector<OwnedNode> inner;
  inner.push_back(task("x"));
  inner.push_back(task("y"));
  std::vector<OwnedNode> outer;
  outer.push_back(tasks({"a1", "a2"}));
  outer.push_back(named_fork("inner", std::move(inner), task("j2")));
  auto root = task("t", named_fork("outer", std::move(outer),
                                   task("j", delay("d", Duration::from_secs(1), signal_wait("s", "go", task("z"))))));
  const auto& outer_fork = std::get<W::Fork>(root->next()->node());

  WorkflowSnapshot s = started({{"t", "T"}, {"a1", "A1"}, {"x", "X"}, {"y", "Y"}, {"j2", "J2"}});
  const std::pair<const char*, const char*> before_branches[] = {
      {"t", "in"},    // the first node: the initial input
      {"a1", "T"},    // a branch's head: what its fork was given
      {"a2", "A1"},   // the node before it
      {"x", "T"},     // the head of a fork that heads a branch: the outer fork's input
      {"y", "T"},
      {"j", "<none>"},  // a join before every branch has its record
  };
  for (const auto& [task_id, expected] : before_branches) EXPECT_EQ(input_text(*root, task_id, s), expected) << task_id;

  graph::record_branch_result(outer_fork, *outer_fork.branches[0], bytes("A2"), s, UtcInstant::now());
  graph::record_branch_result(outer_fork, *outer_fork.branches[1], bytes("J2"), s, UtcInstant::now());
  s.mark_task_completed(tid("j"), bytes("J"));
  s.mark_task_completed(tid("d"), bytes("J"));
  s.mark_task_completed(tid("s"), bytes("payload"));
  // A join gets every branch's record under its branch id, in branch order.
  EXPECT_EQ(input_text(*root, "j", s), R"([["a1",[65,50]],["inner",[74,50]]])");
  EXPECT_EQ(input_text(*root, "z", s), "payload") << "a signal's payload";
  EXPECT_EQ(input_text(*root, "nowhere", s), "<none>");

  // After a delay, the value it passed on.
  auto delayed = task("a", delay("d", Duration::from_secs(1), task("b")));
  EXPECT_EQ(input_text(*delayed, "b", started({{"a", "A"}, {"d", "A"}})), "A");
}

// Every refusal text, and the same answer from the step into the node a
// worker would otherwise meet after `before`.
TEST(GraphWorkerTest, WorkersAreRefusedWhereTheirNextStepIsNotForWorkers) {
  struct Case {
    const char* name;
    OwnedNode root;
    const char* before;  // the task completed just before the refused node
    std::string reason;
  };
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("k", task("k1"));
  std::vector<OwnedNode> waiting_branch;
  waiting_branch.push_back(task("a1", delay("bd", Duration::from_secs(1))));
  waiting_branch.push_back(task("b1"));
  std::vector<Case> cases;
  cases.push_back({"loop", task("a", loop("l", task("x"), 3, OnMaxPolicy::Fail)), "a", "it holds a loop node 'l'"});
  cases.push_back({"child", task("a", child("c", task("x"))), "a", "it holds a child_workflow node 'c'"});
  cases.push_back({"keyed", task("a", branch("br", std::move(chains))), "a", "it holds a branch node 'br'"});
  cases.push_back({"first delay", delay("d", Duration::from_secs(1), task("a")), nullptr,
                   "it starts with a delay node 'd'"});
  cases.push_back({"first wait", signal_wait("s", "go", task("a")), nullptr, "it starts with a await_signal node 's'"});
  cases.push_back({"wait in a branch", fork(std::move(waiting_branch), task("j")), "a1",
                   "a fork branch holds a delay node 'bd'"});
  cases.push_back({"two waits", task("a", delay("d", Duration::from_secs(1), signal_wait("s", "go", task("b")))),
                   nullptr, "it has a await_signal node 's' right after another wait"});
  for (const Case& c : cases) {
    EXPECT_EQ(graph::not_for_workers(*c.root), c.reason) << c.name;
    if (!c.before) continue;
    WorkflowSnapshot s = started({{c.before, "out"}});
    const Next next = graph::after_task(*c.root, tid(c.before), s, UtcInstant::now());
    EXPECT_EQ(next.kind, Next::Kind::NotForWorkers) << c.name;
    EXPECT_EQ(next.reason, c.reason) << c.name;
  }

  std::vector<OwnedNode> plain;
  plain.push_back(tasks({"a1", "a2"}));
  plain.push_back(task("b1"));
  EXPECT_EQ(graph::not_for_workers(*task("t", fork(std::move(plain), task("j", delay("d", Duration::from_secs(1)))))),
            std::nullopt);
}

TEST(GraphWaitTest, ADueWaitMovesOnToItsNextTaskOrAnswersTheFinalOutput) {
  WorkflowSnapshot s = started({{"a", "A"}, {"d", "A"}});
  const UtcInstant now = UtcInstant::now();
  const ExecutionPosition::AtDelay ahead{tid("d"), now, now, tid("b")};
  EXPECT_EQ(graph::pass_due_delay(s, ahead, now), std::nullopt);
  EXPECT_EQ(*s.state.position(), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  const ExecutionPosition::AtDelay last{tid("d"), now, now, std::nullopt};
  EXPECT_EQ(text_of(*graph::pass_due_delay(s, last, now)), "A") << "the value the delay passed on";

  const ExecutionPosition::AtSignal waiting{tid("s"), "go", std::nullopt, tid("b")};
  EXPECT_EQ(graph::end_signal_wait(s, waiting, bytes("yes"), now), std::nullopt);
  EXPECT_EQ(*s.state.position(), ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(text_of(*s.get_task_result_bytes(tid("s"))), "yes");
  const ExecutionPosition::AtSignal ending{tid("s"), "go", std::nullopt, std::nullopt};
  EXPECT_EQ(text_of(*graph::end_signal_wait(s, ending, empty_bytes(), now)), "");
}

}  // namespace
}  // namespace tamzel::runtime::testing
