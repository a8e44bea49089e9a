/*
 * Tests read queries on a workflow tree: what runs first, the join hints, find_task and
 * build_task_metadata, OnMaxPolicy text conversion, and a TaskLookup that must answer as the tree
 * walk does. Trees come either from FlowBuilder through build_ok or are built by hand with
 * make_shared_node. Hand-made trees can hold what the builder refuses, such as empty forks,
 * repeated ids or priorities above five. Hand-made trees with repeated ids pin the search order:
 * fork branches before the join, keyed chains in key order, then the default chain, then what
 * follows the node.
 */
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "core/graph/fork.hpp"
#include "core/model/task_lookup.hpp"
#include "core/model/workflow.hpp"
#include "tests/model/fixtures.hpp"

namespace tamzel {
namespace {

using testing::build_ok;
using testing::chain;
using W = WorkflowContinuation;

// Sets only priority and tags, the two fields the first-task and join hints carry alongside the
// id.
TaskMetadata ranked(std::uint8_t priority, std::vector<std::string> tags) {
  TaskMetadata m;
  m.priority = priority;
  m.tags = std::move(tags);
  return m;
}

// Branch, delay and signal-wait nodes report their own id with no priority or tags, even when a
// branch's chains begin with tasks. Loops, forks and child workflows are followed inward to what
// they run first.
TEST(FirstTask, FollowsForksLoopsAndChildrenToWhatRunsFirst) {
  const struct {
    const char* what;
    std::function<void(FlowBuilder&)> add;
    const char* id;
    std::optional<std::uint8_t> priority;
    std::vector<std::string> tags;
  } cases[] = {
      {"task", [](auto& b) { b.add_task("t", ranked(2, {"x"})); }, "t", 2, {"x"}},
      {"task without settings", [](auto& b) { b.add_task("t", {}); }, "t", std::nullopt, {}},
      {"loop: its body", [](auto& b) { (void)b.add_loop("body", ranked(4, {"l"}), 3, OnMaxPolicy::Fail); }, "body", 4,
       {"l"}},
      {"fork: its first branch's head",
       [](auto& b) { (void)b.add_fork({Chain{{"a", ranked(1, {"ta"})}, {"b", {}}}, chain({"c"})}, "j", {}); }, "a", 1,
       {"ta"}},
      {"child: the child's first task, through a nested loop",
       [](auto& b) {
         // The child is built separately and only its steps are passed on, so the query must
         // descend into the child and then into its loop to reach "inner".
         FlowBuilder child;
         (void)child.add_loop("inner", ranked(5, {"deep"}), 1, OnMaxPolicy::Fail);
         b.add_child_workflow("cw", child.steps);
       },
       "inner", 5, {"deep"}},
      {"branch: itself, though its chains start with tasks",
       [](auto& b) { (void)b.add_branch({{"k", Chain{{"a", ranked(1, {"ta"})}}}}, std::nullopt); }, "branch_0",
       std::nullopt, {}},
      {"delay: itself", [](auto& b) { (void)b.add_delay("d", 1.0); }, "d", std::nullopt, {}},
      {"signal wait: its signal id", [](auto& b) { (void)b.add_signal_wait("sig", "name", std::nullopt); }, "sig",
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    FlowBuilder b;
    c.add(b);
    // Every tree gets a trailing task with its own priority and tag. Any case that wrongly walked
    // past the first node would therefore report "after", priority 3.
    b.add_task("after", ranked(3, {"later"}));
    auto root = build_ok(b);
    ASSERT_TRUE(root) << c.what;
    EXPECT_EQ(root->first_task_id(), c.id) << c.what;
    EXPECT_EQ(root->first_task_priority(), c.priority) << c.what;
    EXPECT_EQ(root->first_task_tags(), c.tags) << c.what;
    // The hint bundles the same three answers, with the id turned into a TaskId.
    EXPECT_EQ(root->first_task_hint(), (TaskHint{TaskId::from(c.id), c.priority, c.tags})) << c.what;
  }
}

// A fork with no branches falls back to the id "unknown" with no priority or tags, even though it
// has a join task.
TEST(FirstTask, ForkWithoutBranchesIsUnknown) {
  // Only a hand-made tree can hold such a fork.
  auto root = make_shared_node(W::Fork{"f", {}, make_owned(W::Task{"j", {}, {}, {}, {"t"}, 1, nullptr})});
  EXPECT_EQ(root->first_task_id(), "unknown");
  EXPECT_EQ(root->first_task_priority(), std::nullopt);
  EXPECT_TRUE(root->first_task_tags().empty());
  EXPECT_EQ(root->first_task_hint().id, TaskId::from("unknown"));
}

// What a run stored at each join carries: the join's first task with its
// priority and tags, for forks in a child workflow too, in listing order.
TEST(JoinHints, NameEachJoinsFirstTaskWithItsPriorityAndTags) {
  FlowBuilder child;
  ASSERT_TRUE(child.add_fork({chain({"ca"}), chain({"cb"})}, "child_join", ranked(2, {"io"})).ok());
  FlowBuilder b;
  b.add_task("a", {});
  ASSERT_TRUE(
      b.add_fork({Chain{{"b1", ranked(5, {"branch"})}}, Chain{{"b2", ranked(5, {"branch"})}}}, "j", ranked(1, {"gpu"}))
          .ok());
  // The root's fork comes before the child workflow, which is why "j" is expected before
  // "child_join".
  b.add_child_workflow("cw", child);
  b.add_task("c", ranked(3, {"later"}));
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  // The priority and tags come from each join (1 and "gpu"), not from its branches (5 and
  // "branch").
  EXPECT_EQ(graph::join_hints(*root), (std::vector<TaskHint>{{TaskId::from("j"), 1, {"gpu"}},
                                                              {TaskId::from("child_join"), 2, {"io"}}}));
  FlowBuilder forkless;
  forkless.add_task("a", ranked(1, {"x"}));
  auto plain = build_ok(forkless);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(graph::join_hints(*plain).empty());
}

TEST(FindTask, MatchesOnlyTaskNodes) {
  auto root = build_ok(testing::example_builder());
  ASSERT_TRUE(root);
  // Waits, signals, fork ids, branch and loop ids, child workflows and key functions are not
  // tasks: lookup returns null and metadata stays default.
  for (const char* other : {"wait1", "sig1", "approve", "a||c", "branch_0", "loop_0", "child1", "branch_0::key_fn"}) {
    EXPECT_EQ(root->find_task(TaskId::from(other)), nullptr) << other;
    EXPECT_EQ(root->build_task_metadata(TaskId::from(other)), TaskMetadata{}) << other;
  }
  for (const char* task : {"fetch", "a", "b", "c", "merge", "hx", "hy", "hd", "body", "k"}) {
    const auto* found = root->find_task(TaskId::from(task));
    ASSERT_NE(found, nullptr) << task;
    EXPECT_EQ(found->id, task);
  }
}

// Builds one hand-made task with a single tag as a marker of which duplicate answered, plus an
// optional next node.
OwnedNode ranked_task(std::string id, std::uint8_t priority, std::string tag, OwnedNode next = nullptr) {
  return make_owned(W::Task{std::move(id), {}, {}, {}, {std::move(tag)}, priority, std::move(next)});
}

// The builder refuses shared ids; a tree made by hand may still hold them,
// and then the first in tree order wins. Tree order: fork branches, then the
// join; keyed chains by key, then the default, then what follows the node.
TEST(FindTask, FirstInTreeOrderWinsForSharedIds) {
  // The default chain and the node after the branch share "dup3"; the default is expected to win.
  W::Branch keyed{"br", {}, ranked_task("dup3", 1, "default"), ranked_task("dup3", 2, "after")};
  keyed.branches.emplace("b", ranked_task("dup2", 1, "key-b"));
  // Key "a" is inserted after "b" yet is expected to win, so keyed chains are searched in key
  // order, not insertion order.
  keyed.branches.emplace("a", ranked_task("dup2", 2, "key-a"));
  // The join holds "dup" and is followed by the keyed branch. The second fork branch's "dup" still
  // wins over the join.
  W::Fork fork{"x||dup", {}, ranked_task("dup", 2, "join", make_owned(std::move(keyed)))};
  fork.branches.emplace_back(ranked_task("x", 1, "x"));
  fork.branches.emplace_back(ranked_task("dup", 1, "fork-branch"));
  const SharedNode root = make_shared_node(std::move(fork));
  EXPECT_EQ(root->build_task_metadata(TaskId::from("dup")).tags, std::vector<std::string>{"fork-branch"});
  EXPECT_EQ(root->build_task_metadata(TaskId::from("dup2")).tags, std::vector<std::string>{"key-a"});
  EXPECT_EQ(root->build_task_metadata(TaskId::from("dup3")).tags, std::vector<std::string>{"default"});
}

// Held priorities of 7 and 6 come out empty, while 5 and 0 are kept.
TEST(BuildTaskMetadata, DropsPrioritiesAboveFive) {
  // A hand-made tree may hold any priority byte; 0 is passed on as it is.
  for (const auto& [held, seen] : std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>>{
           {7, std::nullopt}, {6, std::nullopt}, {5, 5}, {0, 0}}) {
    // Timeout, version and tags are set so the loop can check they are passed through whatever the
    // priority does.
    auto root = make_shared_node(W::Task{"t", Duration::from_secs(1), {}, "v", {"g"}, held, nullptr});
    const auto meta = root->build_task_metadata(TaskId::from("t"));
    EXPECT_EQ(meta.priority, seen) << int(held);
    EXPECT_EQ(meta.timeout, Duration::from_secs(1));
    EXPECT_EQ(meta.version, "v");
    EXPECT_EQ(meta.tags, std::vector<std::string>{"g"});
  }
}

TEST(OnMaxPolicy, TextsRoundTripExactly) {
  EXPECT_EQ(on_max_text(OnMaxPolicy::Fail), "fail");
  EXPECT_EQ(on_max_text(OnMaxPolicy::ExitWithLast), "exit_with_last");
  EXPECT_EQ(on_max_from_text("fail"), OnMaxPolicy::Fail);
  EXPECT_EQ(on_max_from_text("exit_with_last"), OnMaxPolicy::ExitWithLast);
  // Parsing is exact, so a different case, a leading space or an empty string gives no policy.
  for (const char* bad : {"Fail", "exitWithLast", " fail", ""}) EXPECT_EQ(on_max_from_text(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace tamzel

namespace tamzel {
namespace {

// The example tree gains a child workflow whose fork adds a join inside a child, so the lookup has
// to index joins below the root.
TEST(TaskLookup, AnswersAsTheTreeWalkDoesAndKnowsTheJoins) {
  FlowBuilder b = testing::example_builder();
  FlowBuilder child;
  ASSERT_TRUE(child.add_fork({testing::chain({"ca"}), testing::chain({"cb"})}, "child_join", {}).ok());
  b.add_child_workflow("child2", child.steps);
  auto root = testing::build_ok(b);
  ASSERT_TRUE(root);
  const TaskLookup lookup(*root);

  // Tasks and ids that are no task.
  for (const char* id : {"fetch", "merge", "hx", "body", "k", "ca", "wait1", "sig1", "branch_0::key_fn", "nope"}) {
    // Non-task ids and the unknown "nope" must match the walk's default metadata too.
    EXPECT_EQ(lookup.metadata(id), root->build_task_metadata(TaskId::from(id))) << id;
  }
  // Checks that a non-default field (retries) comes through, so the equalities above are not only
  // between empty metadata.
  EXPECT_TRUE(lookup.metadata("fetch").retries);

  for (const char* id : {"merge", "child_join"}) EXPECT_TRUE(lookup.is_join_task(id)) << id;
  // The fork's own id "a||c" is not a join, nor are plain tasks inside or outside a child.
  for (const char* id : {"fetch", "a", "ca", "wait1", "a||c"}) EXPECT_FALSE(lookup.is_join_task(id)) << id;
}

// A hand-made tree may repeat an id (the builder refuses that): the first in
// tree order wins, as for build_task_metadata.
TEST(TaskLookup, RepeatedIdOfAHandMadeTreeAnswersTheFirst) {
  OwnedNode inner = make_owned(W::Task{"twice", {}, {}, "second", {}, {}, nullptr});
  OwnedNode in_child = make_owned(W::ChildWorkflow{"c", SharedNode(std::move(inner)), nullptr});
  // The root task and a task inside its child workflow share "twice". The root's, version "first",
  // comes first in tree order.
  const SharedNode root = make_shared_node(W::Task{"twice", {}, {}, "first", {}, {}, std::move(in_child)});
  const TaskLookup lookup(*root);
  EXPECT_EQ(lookup.metadata("twice").version, "first");
  EXPECT_EQ(lookup.metadata("twice"), root->build_task_metadata(TaskId::from("twice")));
}

}  // namespace
}  // namespace tamzel
