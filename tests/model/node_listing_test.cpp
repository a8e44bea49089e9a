#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/model/node_iter.hpp"
#include "core/model/result_keys.hpp"
#include "core/model/task_index.hpp"
#include "tests/model/fixtures.hpp"

namespace tamzel {
namespace {

using testing::build_ok;
using testing::chain;
using W = WorkflowContinuation;

// "id<predecessor" per node, "id<" for the root, in listing order.
std::vector<std::string> listing(const WorkflowContinuation& root) {
  std::vector<std::string> out;
  NodeIter it(root);
  while (auto e = it.next()) out.push_back(std::string(e->id) + "<" + std::string(e->predecessor_id.value_or("")));
  return out;
}

using Listing = std::vector<std::string>;

TEST(NodeIter, ListsInExecutionOrderWithPredecessors) {
  const struct {
    const char* what;
    std::function<void(FlowBuilder&)> add;
    Listing expected;
  } cases[] = {
      {"chain", [](auto& b) { b.add_task("a", {}); b.add_task("b", {}); }, {"a<", "b<a"}},
      {"fork: branches whole, then the join, then what follows it",
       [](auto& b) {
         (void)b.add_fork({chain({"a", "b"}), chain({"c"})}, "j", {});
         b.add_task("x", {});
       },
       {"a||c<", "a<a||c", "b<a", "c<a||c", "j<a||c", "x<j"}},
      {"branch: keys ascending, default, then next",
       [](auto& b) {
         (void)b.add_branch({{"b", chain({"b1", "b2"})}, {"a", chain({"a1"})}}, chain({"d"}));
         b.add_task("n", {});
       },
       {"branch_0<", "a1<branch_0", "b1<branch_0", "b2<b1", "d<branch_0", "n<branch_0"}},
      {"loop: body, then next",
       [](auto& b) {
         (void)b.add_loop("body", {}, 2, OnMaxPolicy::Fail);
         b.add_task("n", {});
       },
       {"loop_0<", "body<loop_0", "n<loop_0"}},
      {"child: its whole tree, then next",
       [](auto& b) {
         FlowBuilder child;
         child.add_task("k1", {});
         (void)child.add_loop("k2", {}, 1, OnMaxPolicy::Fail);
         b.add_child_workflow("cw", child.steps);
         b.add_task("n", {});
       },
       {"cw<", "k1<cw", "loop_0<k1", "k2<loop_0", "n<cw"}},
      {"signal wait is listed by its id, not its name",
       [](auto& b) {
         (void)b.add_signal_wait("sig", "name", std::nullopt);
         (void)b.add_delay("d", 1.0);
       },
       {"sig<", "d<sig"}},
      {"every kind",
       [](auto& b) { b = testing::example_builder(); },
       {"fetch<", "a||c<fetch", "a<a||c", "b<a", "c<a||c", "merge<a||c", "wait1<merge", "sig1<wait1",
        "branch_0<sig1", "hx<branch_0", "hy<branch_0", "hd<branch_0", "loop_0<branch_0", "body<loop_0",
        "child1<loop_0", "k<child1"}},
  };
  for (const auto& c : cases) {
    FlowBuilder b;
    c.add(b);
    auto root = build_ok(b);
    ASSERT_TRUE(root) << c.what;
    EXPECT_EQ(listing(*root), c.expected) << c.what;
    EXPECT_EQ(listing(*root), c.expected) << c.what << " (a second walk)";
  }
}

TEST(NodeIter, RootHasNoPredecessorEvenWithAnEmptyId) {
  FlowBuilder b;
  b.add_task("", {});
  b.add_task("next", {});
  auto root = build_ok(b);
  NodeIter it(*root);
  auto first = it.next();
  auto second = it.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->predecessor_id, std::nullopt);
  EXPECT_EQ(second->predecessor_id, std::optional<std::string_view>(""));
  EXPECT_FALSE(it.next());
}

TEST(NodeIter, CarriesEachKindsSettings) {
  FlowBuilder b;
  TaskMetadata m;
  m.timeout = Duration::from_millis(1500);
  m.retries = RetryPolicy{2, Duration::from_secs(1), 1.1f, std::nullopt};
  m.version = "3";
  m.tags = {"io"};
  m.priority = 5;
  b.add_task("t", m);
  ASSERT_TRUE(b.add_delay("d", 0.25).ok());
  ASSERT_TRUE(b.add_signal_wait("s1", "n", 2.0).ok());
  ASSERT_TRUE(b.add_signal_wait("s2", "n", std::nullopt).ok());
  ASSERT_TRUE(b.add_fork({chain({"f"})}, "j", {}).ok());
  ASSERT_TRUE(b.add_branch({{"k", chain({"h"})}}, std::nullopt).ok());
  ASSERT_TRUE(b.add_loop("body", {}, 1, OnMaxPolicy::Fail).ok());
  FlowBuilder child;
  child.add_task("c", {});
  b.add_child_workflow("cw", child.steps);
  auto root = build_ok(b);
  ASSERT_TRUE(root);

  std::map<std::string, NodeEntry> by_id;
  NodeIter it(*root);
  while (auto e = it.next()) by_id.emplace(std::string(e->id), *e);

  const auto& task = by_id.at("t");
  EXPECT_EQ(task.kind, NodeKind::Task);
  EXPECT_EQ(task.timeout, m.timeout);
  ASSERT_NE(task.retry_policy, nullptr);
  EXPECT_EQ(*task.retry_policy, *m.retries);
  EXPECT_EQ(task.version, std::optional<std::string_view>("3"));
  EXPECT_EQ(task.priority, 5);
  ASSERT_EQ(task.tags.size(), 1u);
  EXPECT_EQ(task.tags[0], "io");

  EXPECT_EQ(by_id.at("d").kind, NodeKind::Delay);
  EXPECT_EQ(by_id.at("d").timeout, Duration(0, 250'000'000));
  EXPECT_EQ(by_id.at("s1").kind, NodeKind::AwaitSignal);
  EXPECT_EQ(by_id.at("s1").timeout, Duration::from_secs(2));
  EXPECT_EQ(by_id.at("s2").timeout, std::nullopt);
  const std::pair<const char*, NodeKind> containers[] = {
      {"f", NodeKind::Fork}, {"branch_0", NodeKind::Branch}, {"loop_0", NodeKind::Loop}, {"cw", NodeKind::ChildWorkflow}};
  for (const auto& [id, kind] : containers) {
    const auto& e = by_id.at(id);
    EXPECT_EQ(e.kind, kind) << id;
    EXPECT_EQ(e.timeout, std::nullopt) << id;
    EXPECT_EQ(e.retry_policy, nullptr) << id;
    EXPECT_EQ(e.priority, std::nullopt) << id;
    EXPECT_TRUE(e.tags.empty()) << id;
  }
  // Plain tasks without settings list nothing either.
  EXPECT_EQ(by_id.at("body").retry_policy, nullptr);
  EXPECT_EQ(by_id.at("body").priority, std::nullopt);
}

TEST(NodeKindText, NamesEveryKind) {
  const char* expected[] = {"task", "fork", "delay", "await_signal", "branch", "loop", "child_workflow"};
  for (int code = 0; code < 7; ++code) EXPECT_EQ(node_kind_text(static_cast<NodeKind>(code)), expected[code]);
}

TEST(TaskIndex, EntersTasksDelaysAndSignalWaits) {
  auto root = build_ok(testing::example_builder());
  ASSERT_TRUE(root);
  auto index = build_task_index(*root);
  for (const char* id : {"fetch", "a", "b", "c", "merge", "wait1", "sig1", "hx", "hy", "hd", "body", "k"}) {
    auto found = index->find(TaskId::from(id));
    ASSERT_NE(found, index->end()) << id;
    EXPECT_EQ(*found->second.id, id);
  }
  EXPECT_EQ(index->size(), 12u);  // and nothing else: no fork, branch, loop or child entry

  const auto& fetch = index->at(TaskId::from("fetch"));
  EXPECT_EQ(fetch.timeout, Duration::from_secs(30));
  ASSERT_TRUE(fetch.retry_policy);
  EXPECT_EQ(fetch.retry_policy->max_retries, 3u);
  // A delay's duration and a wait's timeout are not entered.
  for (const char* id : {"wait1", "sig1"}) {
    const auto& e = index->at(TaskId::from(id));
    EXPECT_EQ(e.timeout, std::nullopt) << id;
    EXPECT_EQ(e.retry_policy, std::nullopt) << id;
    EXPECT_TRUE(e.tags.empty()) << id;
  }
}

// What the moves after a node keep of its value: the delays it passes
// through, the record of the node whose chain it ends and the delays after
// that, outward while that node ends a chain too; and, for the end of a fork
// branch on the main path, the records of the fork's other branches.
TEST(TaskIndex, CountsTheCopiesTheMovesAfterANodeKeepOfItsValue) {
  FlowBuilder b;
  b.add_task("t0", {});
  ASSERT_TRUE(b.add_delay("d1", 1.0).ok());
  ASSERT_TRUE(b.add_delay("d2", 1.0).ok());
  ASSERT_TRUE(b.add_fork({chain({"a", "b"}), chain({"c"})}, "merge", {}).ok());
  ASSERT_TRUE(b.add_signal_wait("s", "go", std::nullopt).ok());
  ASSERT_TRUE(b.add_delay("d3", 1.0).ok());
  FlowBuilder nested;
  ASSERT_TRUE(nested.add_fork({chain({"n1"}), chain({"n2"})}, "nj", {}).ok());
  ASSERT_TRUE(b.add_branch({{"x", chain({"hx"})}}, std::nullopt).ok());
  ASSERT_TRUE(b.add_delay("d4", 1.0).ok());
  ASSERT_TRUE(b.add_loop("body", {}, 5, OnMaxPolicy::Fail).ok());
  b.add_child_workflow("forked", nested);
  FlowBuilder inner;
  inner.add_task("k", {});
  b.add_child_workflow("child1", inner);
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  auto index = build_task_index(*root);
  const std::string fork_id = "a||c";
  const std::string nested_fork = "n1||n2";
  struct Case {
    const char* node;
    std::size_t records;
    std::optional<std::vector<TaskId>> fork_siblings;
  };
  const Case cases[] = {
      {"t0", 2, std::nullopt},                                        // two delays, then a fork
      {"a", 0, std::nullopt},                                         // b takes it
      {"b", 1, std::vector{branch_record_id(fork_id, "c")}},          // its branch's record, at the join
      {"c", 1, std::vector{branch_record_id(fork_id, "a")}},
      {"merge", 0, std::nullopt},                                     // the wait comes next
      {"s", 1, std::nullopt},                                         // d3
      {"hx", 2, std::nullopt},                                        // the envelope and d4
      {"body", 1, std::nullopt},                                      // the loop's record; a child follows
      {"n1", 1, std::vector{branch_record_id(nested_fork, "n2")}},    // a fork inside a child: main path
      {"k", 1, std::nullopt},                                         // the child's record ends the run
  };
  for (const Case& c : cases) {
    const ValueCopies& copies = copies_of(*index, TaskId::from(c.node));
    EXPECT_EQ(copies.records, c.records) << c.node;
    EXPECT_EQ(copies.fork_siblings, c.fork_siblings) << c.node;
  }
}

// Inside a fork branch or a keyed chain, a fork is walked by the branch walk,
// which saves no position; the value goes on to the outer fork, which does.
TEST(TaskIndex, CountsOnlyTheForkPositionOnTheMainPath) {
  FlowBuilder inner;
  ASSERT_TRUE(inner.add_fork({chain({"p"}), chain({"q"})}, "pj", {}).ok());
  FlowBuilder b;
  b.add_task("t0", {});
  ASSERT_TRUE(b.add_branch({{"x", chain({"hx"})}}, std::nullopt).ok());
  b.add_child_workflow("c", inner);
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  // A hand-made tree: the child holding the fork ends a keyed chain.
  W::Branch branch{"br", {}, nullptr, nullptr};
  branch.branches.emplace("x", make_owned(W::ChildWorkflow{"c", root, nullptr}));
  const SharedNode outer = make_shared_node(std::move(branch));
  auto index = build_task_index(*outer);
  const ValueCopies& p = copies_of(*index, TaskId::from("p"));
  // The branch record only: "pj" joins, so nothing goes on to c or br.
  EXPECT_EQ(p.records, 1u);
  EXPECT_EQ(p.fork_siblings, std::nullopt);
  // On its own, the same definition joins on the main path.
  EXPECT_EQ(copies_of(*build_task_index(*root), TaskId::from("p")).fork_siblings,
            (std::vector{branch_record_id("p||q", "q")}));
}

// The builder refuses shared ids; a hand-made tree may repeat one, and the
// index then keeps the later node in listing order.
TEST(TaskIndex, LaterNodeInListingOrderWins) {
  W::Fork fork{"x", {}, make_owned(W::Task{"dup", {}, {}, "second", {}, {}, nullptr})};
  fork.branches.emplace_back(make_owned(W::Task{"x", {}, {}, {}, {}, {}, nullptr}));
  const SharedNode root = make_shared_node(W::Task{"dup", {}, {}, "first", {}, {}, make_owned(std::move(fork))});
  // The listing shows both nodes; the index keeps one entry, the later.
  EXPECT_EQ(listing(*root), (Listing{"dup<", "x<dup", "x<x", "dup<x"}));
  auto index = build_task_index(*root);
  EXPECT_EQ(index->size(), 2u);
  EXPECT_EQ(index->at(TaskId::from("dup")).version, "second");
}

}  // namespace
}  // namespace tamzel
