/*
 * Checks the workflow builder, the conversion of builder steps into a continuation tree, and the
 * conversion of caller task settings. FlowBuilder's add_* methods validate their input, hand out
 * generated ids with one counter per kind (lambda, loop, branch), and return a Result that carries
 * a BuildError on refusal while leaving the builder as it was. build_continuation takes a list of
 * BuilderTask steps, made by a builder or written directly, and repeats the number and empty-chain
 * checks, adds duplicate-id checks and enforces a nesting limit for child workflows.
 * task_metadata_from narrows and validates caller numbers into TaskMetadata. Most refusal tests
 * are tables run in a loop, each case labelled so a failure names it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/model/continuation_builder.hpp"
#include "tests/model/fixtures.hpp"

namespace tamzel {
namespace {

using testing::build_ok;
using testing::chain;
using testing::text_of;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^64 written out in full; as seconds it is the boundary these tests use: this value is refused,
// while the next double below it is accepted.
constexpr double kTwoTo64 = 18446744073709551616.0;

// What a refused call must leave untouched.
struct BuilderState {
  std::size_t steps;
  std::string text;
  std::uint64_t lambda, loop, branch;
  friend bool operator==(const BuilderState&, const BuilderState&) = default;
};
// Snapshot of everything a refusal could disturb: the step count, the fixture's text rendering of
// the steps, and the three id counters, so a refusal that consumed an id shows up as a difference
// even when no step was added.
BuilderState state_of(const FlowBuilder& b) {
  return {b.steps.size(), text_of(b), b.lambda_counter, b.loop_counter, b.branch_counter};
}

// Turns a result into its error, or an empty optional on success, so methods that return nothing
// and methods that return a generated id fit one table; the two overloads follow the two result
// types.
std::optional<BuildError> error_of(const Result<void, BuildError>& r) {
  return r ? std::nullopt : std::optional(r.error());
}
std::optional<BuildError> error_of(const Result<std::string, BuildError>& r) {
  return r ? std::nullopt : std::optional(r.error());
}

TEST(FlowBuilder, RefusalsGiveTheirTextAndLeaveTheBuilderUnchanged) {
  const struct {
    const char* what;
    std::function<std::optional<BuildError>(FlowBuilder&)> call;
    const char* message;
  } cases[] = {
      {"fork without branches", [](auto& b) { return error_of(b.add_fork({}, "j", {})); },
       "Fork must have at least one branch"},
      {"fork with an empty branch", [](auto& b) { return error_of(b.add_fork({chain({"a"}), {}}, "j", {})); },
       "Branch must have at least one step"},
      {"branch without keyed chains", [](auto& b) { return error_of(b.add_branch({}, chain({"d"}))); },
       "Branch must have at least one step"},
      {"branch with an empty keyed chain",
       [](auto& b) { return error_of(b.add_branch({{"x", chain({"a"})}, {"y", {}}}, std::nullopt)); },
       "Branch must have at least one step"},
      {"loop of zero iterations", [](auto& b) { return error_of(b.add_loop("body", {}, 0, OnMaxPolicy::Fail)); },
       "Loop 'loop_0': max_iterations must be at least 1"},
      {"NaN delay", [](auto& b) { return error_of(b.add_delay("d", kNaN)); },
       "delay duration must be a finite non-negative number"},
      {"infinite delay", [](auto& b) { return error_of(b.add_delay("d", kInf)); },
       "delay duration must be a finite non-negative number"},
      {"negative delay", [](auto& b) { return error_of(b.add_delay("d", -1.0)); },
       "delay duration must be a finite non-negative number"},
      {"negative subnormal delay", [](auto& b) { return error_of(b.add_delay("d", -1e-310)); },
       "delay duration must be a finite non-negative number"},
      {"delay of 2^64 s", [](auto& b) { return error_of(b.add_delay("d", kTwoTo64)); },
       "delay duration must be a finite non-negative number"},
      {"negative timeout", [](auto& b) { return error_of(b.add_signal_wait("s", "n", -1.0)); },
       "timeout must be a finite non-negative number"},
      {"NaN timeout", [](auto& b) { return error_of(b.add_signal_wait("s", "n", kNaN)); },
       "timeout must be a finite non-negative number"},
      {"timeout beyond 2^64 s", [](auto& b) { return error_of(b.add_signal_wait("s", "n", 1e20)); },
       "timeout must be a finite non-negative number"},
  };
  // Each case starts from a builder that already holds a step and has used lambda_0, so the
  // snapshot is not all zeros and a reset would be caught as well as an addition.
  for (const auto& c : cases) {
    FlowBuilder b;
    b.add_task("first", {});
    b.next_lambda_id();
    const auto before = state_of(b);
    const auto err = c.call(b);
    // ASSERT stops the case before err-> would read an empty optional.
    ASSERT_TRUE(err.has_value()) << c.what;
    EXPECT_EQ(err->message(), c.message) << c.what;
    EXPECT_EQ(state_of(b), before) << c.what;
  }
}

TEST(FlowBuilder, AcceptsBoundaryNumbers) {
  FlowBuilder b;
  EXPECT_TRUE(b.add_delay("zero", 0.0).ok());
  // Negative zero is accepted as a zero delay and renders as 0, unlike the negative subnormal
  // refused in the previous test.
  EXPECT_TRUE(b.add_delay("negative_zero", -0.0).ok());
  // std::nextafter toward 0 gives the largest double below 2^64, which is 18446744073709549568
  // (2^64 minus 2048), and it still passes.
  EXPECT_TRUE(b.add_delay("largest", std::nextafter(kTwoTo64, 0.0)).ok());
  // A signal wait with no timeout is accepted and its rendering has no timeout field.
  EXPECT_TRUE(b.add_signal_wait("no_timeout", "n", std::nullopt).ok());
  EXPECT_EQ(text_of(b), "D:zero:0;D:negative_zero:0;D:largest:18446744073709549568000;S:no_timeout:n;");
}

TEST(FlowBuilder, GeneratedIdsCountPerKindAndSkipRefusals) {
  FlowBuilder b;
  EXPECT_EQ(b.next_lambda_id(), "lambda_0");
  // A refused call consumes no id: the branch refused here leaves branch_0 for the next accepted
  // branch, and the refused zero loop leaves loop_0 for the next loop.
  EXPECT_FALSE(b.add_branch({{"k", {}}}, std::nullopt).ok());
  EXPECT_EQ(b.add_branch({{"k", chain({"a"})}}, std::nullopt).value(), "branch_0");
  EXPECT_FALSE(b.add_loop("body", {}, 0, OnMaxPolicy::Fail).ok());
  EXPECT_EQ(b.add_loop("body", {}, 1, OnMaxPolicy::Fail).value(), "loop_0");
  // The lambda counter moves only on its own calls, so lambda_1 follows lambda_0 despite the
  // branches and loops in between.
  EXPECT_EQ(b.next_lambda_id(), "lambda_1");
  EXPECT_EQ(b.add_branch({{"k", chain({"a"})}}, std::nullopt).value(), "branch_1");
  // The loop refusal names the id the next loop would get.
  EXPECT_EQ(b.add_loop("body", {}, 0, OnMaxPolicy::Fail).error().message(),
            "Loop 'loop_1': max_iterations must be at least 1");
  EXPECT_EQ(b.add_loop("body", {}, 2, OnMaxPolicy::Fail).value(), "loop_1");
}

// Builds a Loop step directly, without add_loop, so a zero maximum reaches build_continuation and
// its own check; the id is taken as given rather than generated.
BuilderTask raw_loop(std::string id, std::uint32_t max) {
  return {BuilderTask::Loop{std::move(id), "body", {}, max, OnMaxPolicy::Fail}};
}

// A retry policy with one attempt and a one-second initial delay, so only the multiplier can make
// it invalid.
TaskMetadata with_multiplier(float m) {
  TaskMetadata meta;
  meta.retries = RetryPolicy{1, Duration::from_secs(1), m, std::nullopt};
  return meta;
}

TEST(BuildContinuation, RefusalsGiveTheirText) {
  const float nan32 = std::numeric_limits<float>::quiet_NaN();
  const float inf32 = std::numeric_limits<float>::infinity();
  // Steps here are written directly rather than through a builder, so each refusal comes from
  // build_continuation itself, which looks into child steps, keyed and default chains, fork
  // branches and joins, and loop bodies.
  const struct {
    const char* what;
    std::vector<BuilderTask> steps;
    const char* message;
  } cases[] = {
      {"no steps", {}, "Workflow must have at least one task"},
      {"only an empty child", {{BuilderTask::ChildWorkflow{"c", {}}}}, "Workflow must have at least one task"},
      {"an error inside a child",
       {{BuilderTask::ChildWorkflow{"c", {raw_loop("inner", 0)}}}},
       "Loop 'inner': max_iterations must be at least 1"},
      {"an empty default chain",
       {{BuilderTask::Branch{"branch_0", {{"k", chain({"a"})}}, Chain{}}}},
       "Branch must have at least one step"},
      {"an empty fork branch appended directly",
       {{BuilderTask::Fork{{chain({"a"}), {}}, "j", {}}}},
       "Branch must have at least one step"},
      {"a loop of zero iterations appended directly", {raw_loop("loop_7", 0)},
       "Loop 'loop_7': max_iterations must be at least 1"},
      // Steps are built last first: the later error wins.
      {"a zero loop before an empty child",
       {raw_loop("loop_0", 0), {BuilderTask::ChildWorkflow{"c", {}}}},
       "Workflow must have at least one task"},
      {"a delay of 2^64 s appended directly",
       {{BuilderTask::Delay{"d", kTwoTo64}}},
       "delay duration must be a finite non-negative number"},
      {"an infinite delay appended directly",
       {{BuilderTask::Delay{"d", kInf}}},
       "delay duration must be a finite non-negative number"},
      {"a NaN timeout appended directly",
       {{BuilderTask::AwaitSignal{"s", "n", kNaN}}},
       "timeout must be a finite non-negative number"},
      {"a NaN multiplier on a task",
       {{BuilderTask::Task{"t", with_multiplier(nan32)}}},
       "backoff_multiplier must be a finite non-negative number"},
      {"an infinite multiplier on a fork's join",
       {{BuilderTask::Fork{{chain({"a"})}, "j", with_multiplier(inf32)}}},
       "backoff_multiplier must be a finite non-negative number"},
      {"an infinite multiplier inside a chain",
       {{BuilderTask::Branch{"b", {{"k", Chain{{"x", with_multiplier(-inf32)}}}}, std::nullopt}}},
       "backoff_multiplier must be a finite non-negative number"},
      {"a NaN multiplier on a loop body",
       {{BuilderTask::Loop{"l", "body", with_multiplier(nan32), 3, OnMaxPolicy::Fail}}},
       "backoff_multiplier must be a finite non-negative number"},
      {"a negative multiplier on a task",
       {{BuilderTask::Task{"t", with_multiplier(-5.0f)}}},
       "backoff_multiplier must be a finite non-negative number"},
  };
  for (const auto& c : cases) {
    auto root = build_continuation(c.steps);
    // ASSERT keeps error() from being read on a result that succeeded.
    ASSERT_FALSE(root.ok()) << c.what;
    EXPECT_EQ(root.error().message(), c.message) << c.what;
  }
}

TEST(BuildContinuation, ErrorsCarryTheirKindAndDetail) {
  // A negative delay reports the InvalidNumber kind with a detail naming the field; the detail is
  // the leading words of the message the other tables check.
  auto root = build_continuation(std::vector<BuilderTask>{{BuilderTask::Delay{"d", -2.0}}});
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error(), BuildError::invalid_number("delay duration"));
  EXPECT_EQ(root.error().kind(), BuildError::Kind::InvalidNumber);
  EXPECT_EQ(root.error().detail(), "delay duration");
}

TEST(BuildContinuation, ForkJoinCarriesWhatFollows) {
  FlowBuilder b;
  // A fork with branches [p] and [q, r] and join j, followed by task t.
  ASSERT_TRUE(b.add_fork({chain({"p"}), chain({"q", "r"})}, "j", {}).ok());
  b.add_task("t", {});
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  const auto& fork = std::get<WorkflowContinuation::Fork>(root->node());
  // The fork's own id joins the first id of each branch with "||": p and q give "p||q".
  EXPECT_EQ(fork.id, "p||q");
  ASSERT_EQ(fork.branches.size(), 2u);
  EXPECT_EQ(fork.branches[0]->id(), "p");
  // A branch chain ends on its own and does not link on to the join.
  EXPECT_EQ(fork.branches[0]->next(), nullptr);
  EXPECT_EQ(fork.branches[1]->id(), "q");
  EXPECT_EQ(fork.branches[1]->next()->id(), "r");
  ASSERT_TRUE(fork.join_task);
  EXPECT_EQ(fork.join_task->id(), "j");
  // The step after the fork hangs off the join task rather than the fork node, so root->next() is
  // null while successor() leads to the join.
  EXPECT_EQ(fork.join_task->next()->id(), "t");
  EXPECT_EQ(root->next(), nullptr);
  EXPECT_EQ(root->successor(), fork.join_task.get());
}

TEST(BuildContinuation, RepeatedBranchKeyKeepsTheLaterChain) {
  FlowBuilder b;
  // Key x appears twice; the keyed map keeps the later chain, so two entries remain and x leads to
  // "second". No default chain was given, so default_chain stays null.
  ASSERT_TRUE(b.add_branch({{"x", chain({"first"})}, {"y", chain({"why"})}, {"x", chain({"second"})}}, std::nullopt)
                  .ok());
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  const auto& branch = std::get<WorkflowContinuation::Branch>(root->node());
  ASSERT_EQ(branch.branches.size(), 2u);
  EXPECT_EQ(branch.branches.at("x")->id(), "second");
  EXPECT_EQ(branch.default_chain, nullptr);
}

TEST(BuildContinuation, TaskNodesKeepTheirSettingsButNotTheirLabels) {
  TaskMetadata meta;
  meta.display_name = "Fetch";
  meta.description = "fetches";
  meta.timeout = Duration::from_millis(250);
  meta.retries = RetryPolicy{2, Duration::from_secs(1), 1.5f, Duration::from_secs(9)};
  // Duplicate tags are kept as given rather than merged.
  meta.tags = {"gpu", "gpu"};
  meta.version = "v2";
  meta.priority = 4;
  FlowBuilder b;
  b.add_task("t", meta);
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  const auto* task = root->as_task();
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->timeout, meta.timeout);
  EXPECT_EQ(task->retry_policy, meta.retries);
  EXPECT_EQ(task->tags, meta.tags);
  EXPECT_EQ(task->version, meta.version);
  EXPECT_EQ(task->priority, meta.priority);
  // What the running task sees: the node's settings, no labels.
  TaskMetadata seen = meta;
  // Only the two labels are cleared; every other field of meta must come through unchanged.
  seen.display_name.reset();
  seen.description.reset();
  EXPECT_EQ(root->build_task_metadata(TaskId::from("t")), seen);
}

TEST(BuildContinuation, ConvertsSecondsToTheNearestNanosecond) {
  FlowBuilder b;
  // 8.2 is stored as slightly less than 8.2 (8.19999999999999928...), so truncating to nanoseconds
  // would give 8 s and 199999999 ns; rounding to the nearest gives 200000000.
  ASSERT_TRUE(b.add_delay("d", 8.2).ok());
  ASSERT_TRUE(b.add_signal_wait("s", "n", 0.1).ok());
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  EXPECT_EQ(std::get<WorkflowContinuation::Delay>(root->node()).duration, Duration(8, 200'000'000));
  EXPECT_EQ(std::get<WorkflowContinuation::AwaitSignal>(root->next()->node()).timeout, Duration(0, 100'000'000));
}

TEST(BuildContinuation, LeavesTheStepsForAnotherBuild) {
  auto b = testing::example_builder();
  const auto first = build_ok(b);
  const auto second = build_ok(b);
  ASSERT_TRUE(first && second);
  // Each build makes a new tree, and reading the steps does not consume them, so the second build
  // is as complete as the first.
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(canonical_text(first->to_serializable()), canonical_text(second->to_serializable()));
  // A tree already built is not affected by later steps.
  b.add_task("later", {});
  // kExampleText is the fixture's expected rendering of example_builder, so the first tree still
  // matches it after the extra step.
  EXPECT_EQ(canonical_text(first->to_serializable()), testing::kExampleText);
}

TEST(BuildContinuation, AcceptsAnyIdTextOnce) {
  FlowBuilder b;
  // The builder checks no id text: an empty id and one containing "::" pass through; duplicates
  // are caught when the steps are built, as the next test shows.
  b.add_task("", {});
  b.add_task("dup", {});
  ASSERT_EQ(b.add_loop("body", {}, 1, OnMaxPolicy::Fail).value(), "loop_0");
  b.add_task("a::b", {});
  EXPECT_EQ(text_of(b), "T:;T:dup;L:loop_0:1:fail{T:body;};T:a::b;");
}

// Two nodes under one id would share one stored result: every id, a child
// workflow's included, and every record derived from the tree (a fork
// branch's, a loop's next value) must be unique.
TEST(BuildContinuation, DuplicateIdsAreRefusedNamingTheId) {
  // Helpers that keep the cases short: a child workflow always named c, and a task with default
  // metadata.
  auto child = [](std::vector<BuilderTask> steps) {
    return BuilderTask{BuilderTask::ChildWorkflow{"c", std::move(steps)}};
  };
  auto task = [](const char* id) { return BuilderTask{BuilderTask::Task{id, {}}}; };
  const struct {
    const char* what;
    std::vector<BuilderTask> steps;
    const char* id;
  } cases[] = {
      {"two tasks", {task("a"), task("a")}, "a"},
      {"a task and a delay", {task("a"), {BuilderTask::Delay{"a", 1.0}}}, "a"},
      {"a fork branch and the task after the join",
       {{BuilderTask::Fork{{chain({"x", "y"})}, "j", {}}}, task("y")},
       "y"},
      {"a parent and its child", {task("a"), child({task("b"), task("a")})}, "a"},
      {"two children's generated loops", {child({raw_loop("loop_0", 2)}), raw_loop("loop_0", 2)}, "loop_0"},
      {"a task named like a branch record",
       {{BuilderTask::Fork{{chain({"x"}), chain({"z"})}, "j", {}}}, task("x||z::branch::x")},
       "x||z::branch::x"},
      {"a task named like a loop's value", {raw_loop("l", 2), task("l::value")}, "l::value"},
  };
  for (const auto& c : cases) {
    // The fork case collides because the branch chain x, y keeps y as a node id; the record cases
    // collide because a fork of x and z records branch x as x||z::branch::x and loop l records its
    // next value as l::value.
    auto root = build_continuation(c.steps);
    ASSERT_FALSE(root.ok()) << c.what;
    // The error compares equal to duplicate_id of the colliding id, and its message quotes that
    // id.
    EXPECT_EQ(root.error(), BuildError::duplicate_id(c.id)) << c.what;
    EXPECT_EQ(root.error().message(), "Duplicate node id '" + std::string(c.id) +
                                          "': every node of a workflow and of its child workflows needs an id of "
                                          "its own")
        << c.what;
  }
}

// A child builder counts its generated ids from 0 like any builder. Its
// loops are renumbered after the parent's; the parent's later ids continue
// past the child's, so none of them meet.
TEST(FlowBuilder, GeneratedIdsOfAChildAndItsParentNeverMeet) {
  // Each of the three builders counts from loop_0, branch_0 and lambda_0 on its own before being
  // nested.
  FlowBuilder grandchild;
  ASSERT_EQ(grandchild.add_loop("deep", {}, 2, OnMaxPolicy::Fail).value(), "loop_0");
  FlowBuilder child;
  ASSERT_EQ(child.add_loop("inner", {}, 2, OnMaxPolicy::Fail).value(), "loop_0");
  child.add_child_workflow("g", grandchild);
  ASSERT_EQ(child.add_branch({{"k", chain({"ck"})}}, std::nullopt).value(), "branch_0");
  ASSERT_EQ(child.next_lambda_id(), "lambda_0");
  // The child uses lambda_0 itself as a task id, so the parent must not hand out lambda_0 again.
  child.add_task("lambda_0", {});

  FlowBuilder parent;
  ASSERT_EQ(parent.add_loop("first", {}, 2, OnMaxPolicy::Fail).value(), "loop_0");
  // Adding the child renumbers its loops after the parent's: the child's loop_0 becomes loop_1 and
  // the grandchild's becomes loop_2, as the expected text shows, so the parent's next loop is
  // loop_3.
  parent.add_child_workflow("c", child);
  EXPECT_EQ(parent.add_loop("outer", {}, 2, OnMaxPolicy::Fail).value(), "loop_3");
  // Branch and lambda counters continue past the child's: the child used branch_0 and lambda_0, so
  // the parent gets branch_1 and lambda_1.
  EXPECT_EQ(parent.add_branch({{"k", chain({"pk"})}}, std::nullopt).value(), "branch_1");
  EXPECT_EQ(parent.next_lambda_id(), "lambda_1");
  EXPECT_EQ(text_of(parent),
            "L:loop_0:2:fail{T:first;};CW:c{L:loop_1:2:fail{T:inner;};CW:g{L:loop_2:2:fail{T:deep;};};"
            "B:branch_0{k=>T:ck;,};T:lambda_0;};L:loop_3:2:fail{T:outer;};B:branch_1{k=>T:pk;,};");

  // Keyed branches cannot be renumbered: one the parent made before adding
  // a child that has its own branch_0 is refused.
  FlowBuilder early;
  // Made before the child was added, so this branch_0 and the child's kept branch_0 both reach the
  // build, which refuses the pair.
  ASSERT_EQ(early.add_branch({{"k", chain({"ek"})}}, std::nullopt).value(), "branch_0");
  early.add_child_workflow("c", child);
  auto refused = build_continuation(early.steps);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), BuildError::duplicate_id("branch_0"));
}

TEST(BuildContinuation, HandlesVeryLongChains) {
  // Building, copying, hashing, listing and tearing down walk chains in
  // loops; a chain this long would exhaust the stack if any of them recursed
  // once per node.
  FlowBuilder b;
  constexpr int kLength = 300'000;
  // Reserving up front keeps the 300000 appends from reallocating again and again.
  b.steps.reserve(kLength);
  for (int i = 0; i < kLength; ++i) b.add_task("t" + std::to_string(i), {});
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  auto plain = root->to_serializable();
  // Every task id of the chain is listed, none lost to a walk that stopped early.
  EXPECT_EQ(plain.task_ids().size(), std::size_t{kLength});
  // A lookup that misses walks the whole chain and returns null.
  EXPECT_EQ(root->find_task(TaskId::from("missing")), nullptr);
}

// Builders nested through add_child_workflow, `levels` deep: level i holds
// the child c{i} and then its own task t{i}.
FlowBuilder nested_builders(std::size_t levels) {
  FlowBuilder b;
  b.add_task("t0", {});
  for (std::size_t i = 1; i <= levels; ++i) {
    FlowBuilder parent;
    parent.add_child_workflow("c" + std::to_string(i), b);
    parent.add_task("t" + std::to_string(i), {});
    // The finished parent becomes b, so the next level wraps it; t0 ends up innermost and each ti
    // sits after its child cI.
    b = std::move(parent);
  }
  return b;
}

// How many levels of child steps a builder physically holds, following each
// level's first step down.
std::size_t levels_held(const FlowBuilder& b) {
  std::size_t levels = 0;
  const std::vector<BuilderTask>* steps = &b.steps;
  // front() needs each level to hold at least one step; a child with no tasks ends the count.
  while (const auto* child = std::get_if<BuilderTask::ChildWorkflow>(&steps->front().step)) {
    if (child->tasks.empty()) break;
    ++levels;
    steps = &child->tasks;
  }
  return levels;
}

// Walks that recurse once per child level (building, hashing, the
// in-process run, teardown) get trees of bounded depth only: the limit is
// checked before any of them runs, and a builder never copies more levels
// than the limit, however deep the nesting it is asked for.
TEST(BuildContinuation, ChildWorkflowsNestAtMostToTheLimit) {
  const std::string refusal =
      "Child workflows may be nested at most " + std::to_string(kMaxChildNesting) + " levels deep";

  const FlowBuilder at_limit = nested_builders(kMaxChildNesting);
  // child_nesting measures the depth of the steps; at the limit it agrees with the depth actually
  // held.
  EXPECT_EQ(child_nesting(at_limit.steps), kMaxChildNesting);
  EXPECT_EQ(levels_held(at_limit), kMaxChildNesting);
  auto built = build_ok(at_limit);
  ASSERT_TRUE(built);
  // Task ids count both tasks and child workflows: t0 to tN plus c1 to cN gives 2N+1 for N levels.
  EXPECT_EQ(built->to_serializable().task_ids().size(), 2 * kMaxChildNesting + 1);

  for (const std::size_t levels : {kMaxChildNesting + 1, std::size_t{10'000}}) {
    SCOPED_TRACE(levels);
    const FlowBuilder deep = nested_builders(levels);
    // The measured depth stops at one past the limit whatever was asked for, so 10000 levels
    // report the same as the limit plus one.
    EXPECT_EQ(child_nesting(deep.steps), kMaxChildNesting + 1);
    EXPECT_EQ(levels_held(deep), 0u);  // the child beyond the limit was not copied
    auto refused = build_continuation(deep.steps);
    ASSERT_FALSE(refused.ok());
    // The too_deep error carries the limit, and its message states it.
    EXPECT_EQ(refused.error(), BuildError::too_deep(kMaxChildNesting));
    EXPECT_EQ(refused.error().message(), refusal);
  }

  // Steps nested by hand, without a builder to mark them, are measured too.
  std::vector<BuilderTask> by_hand{{BuilderTask::Task{"t0", {}}}};
  for (std::size_t i = 1; i <= kMaxChildNesting + 1; ++i) {
    // Each pass wraps the previous steps in a new child, giving one level more than the limit with
    // t0 innermost.
    by_hand = {{BuilderTask::ChildWorkflow{"c" + std::to_string(i), std::move(by_hand)}}};
  }
  auto refused = build_continuation(by_hand);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), refusal);
}

TEST(TaskMetadataFrom, ConvertsCallerSettings) {
  {
    // Empty settings give default metadata.
    auto meta = task_metadata_from({});
    ASSERT_TRUE(meta.ok());
    EXPECT_EQ(*meta, TaskMetadata{});
  }
  TaskSettings s;
  s.display_name = "Name";
  s.description = "Desc";
  s.version = "1";
  s.timeout_secs = 0.25;
  s.retries = RetrySettings{4, 8.2, 1.1};
  s.tags = std::vector<std::string>{"a", "a"};
  s.priority = 5;
  auto meta = task_metadata_from(s);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->display_name, "Name");
  EXPECT_EQ(meta->description, "Desc");
  EXPECT_EQ(meta->version, "1");
  // 0.25 s converts exactly to 250000000 ns, while the 8.2 s initial delay rounds to 8 s and
  // 200000000 ns as in the builder test.
  EXPECT_EQ(meta->timeout, Duration(0, 250'000'000));
  EXPECT_EQ(meta->retries, (RetryPolicy{4, Duration(8, 200'000'000), 1.1f, std::nullopt}));
  // The multiplier is held as a 32-bit float: 1.1 narrows to 1.10000002384185791015625, which
  // widens back to this value.
  EXPECT_EQ(static_cast<double>(meta->retries->backoff_multiplier), 1.100000023841858);
  EXPECT_EQ(meta->tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(meta->priority, 5);
}

TEST(TaskMetadataFrom, KeepsOnlyPrioritiesOneToFive) {
  // Priorities outside 1 to 5 are dropped to none rather than refused or clamped: 0, 6, 9 and 255
  // all give nullopt.
  const std::pair<int, std::optional<std::uint8_t>> cases[] = {{0, std::nullopt}, {1, 1}, {3, 3},
                                                               {5, 5},           {6, std::nullopt},
                                                               {9, std::nullopt}, {255, std::nullopt}};
  for (const auto& [given, kept] : cases) {
    TaskSettings s;
    s.priority = static_cast<std::uint8_t>(given);
    EXPECT_EQ(task_metadata_from(s)->priority, kept) << given;
  }
}

TEST(TaskMetadataFrom, RefusesNumbersThatCannotBeHeld) {
  const struct {
    std::optional<double> timeout;
    RetrySettings retries;
    const char* message;
  } cases[] = {
      {-0.5, {}, "timeout_secs must be a finite non-negative number"},
      {kTwoTo64, {}, "timeout_secs must be a finite non-negative number"},
      {std::nullopt, {1, kNaN, 2.0}, "initial_delay_secs must be a finite non-negative number"},
      {std::nullopt, {1, -1.0, 2.0}, "initial_delay_secs must be a finite non-negative number"},
      {std::nullopt, {1, 1.0, kNaN}, "backoff_multiplier must be a finite non-negative number"},
      {std::nullopt, {1, 1.0, -kInf}, "backoff_multiplier must be a finite non-negative number"},
      // Finite as a double, infinite once narrowed to 32 bits.
      {std::nullopt, {1, 1.0, 1e300}, "backoff_multiplier must be a finite non-negative number"},
      // Negative factors, one of them -0.0f once narrowed.
      {std::nullopt, {1, 1.0, -3.0}, "backoff_multiplier must be a finite non-negative number"},
      {std::nullopt, {1, 1.0, -1e-50}, "backoff_multiplier must be a finite non-negative number"},
  };
  for (const auto& c : cases) {
    TaskSettings s;
    s.timeout_secs = c.timeout;
    s.retries = c.retries;
    // The message doubles as the case label, since each case is named by what it expects.
    auto meta = task_metadata_from(s);
    ASSERT_FALSE(meta.ok()) << c.message;
    EXPECT_EQ(meta.error().message(), c.message);
  }
  // Negative zeros and a zero multiplier are accepted: the timeout becomes an empty Duration and
  // the multiplier compares equal to 0.0f.
  TaskSettings zero;
  zero.timeout_secs = -0.0;
  zero.retries = RetrySettings{0, 0.0, -0.0};
  auto meta = task_metadata_from(zero);
  ASSERT_TRUE(meta.ok());
  EXPECT_EQ(meta->timeout, Duration{});
  EXPECT_EQ(meta->retries->backoff_multiplier, 0.0f);
}

}  // namespace
}  // namespace tamzel
