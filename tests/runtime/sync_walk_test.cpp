/*
 * Tests the synchronous continuation walk, execute_continuation_sync, over trees built by the
 * fixture helpers: sequences, forks, keyed branches, loops, delays, signal waits, child workflows
 * and retried tasks. Each test runs a tree through a FakeExecutor, which records every call with
 * its input and buffer, and a RecordingSleeper, which records durations instead of sleeping. The
 * tests then check the result text, the order of task calls, per-task inputs, sleeps and retry log
 * events. As "in>a>b>c" shows, a task with no scripted body appends '>' and its id to its input.
 */
#include <gtest/gtest.h>

#include "runtime/execution/executors.hpp"
#include "tests/log/log_fixture.hpp"
#include "tests/runtime/walk_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using Outcome = Result<SharedBytes, RuntimeError>;

class SyncWalkTest : public ::testing::Test {
 protected:
  // Clears the test log so retry_events sees only events logged during the current test.
  void SetUp() override { log::testing::test_log().clear(); }

  // Runs the tree on input "in" with the fixture's fake executor and recording sleeper.
  Outcome run(const OwnedNode& root, std::string_view input = "in") {
    return executors::execute_continuation_sync(*root, bytes(input), exec.executor(), sleeper.sleeper());
  }
  // Renders a success as "<ok: text>" so that an unexpected success shows up readably when an
  // error message was expected.
  static std::string error_text(const Outcome& r) {
    return r.ok() ? "<ok: " + text_of(r.value()) + ">" : r.error().message();
  }
  // Gathers each "Retrying task (sync)" event, checks it is Info level from the executors target,
  // and joins its fields with spaces, e.g. "task_id=flaky delay_ms=1000 error=boom 1".
  static std::vector<std::string> retry_events() {
    std::vector<std::string> out;
    for (const auto& e : log::testing::test_log().recorder->events("Retrying task (sync)")) {
      EXPECT_EQ(e.level, log::Level::Info);
      EXPECT_EQ(e.target, "tamzel_runtime::execution::executors");
      std::string line;
      for (const auto& f : e.fields) line += (line.empty() ? "" : " ") + f;
      out.push_back(line);
    }
    return out;
  }

  FakeExecutor exec;
  RecordingSleeper sleeper;
};

TEST_F(SyncWalkTest, SequenceFeedsEachOutputToTheNextTask) {
  auto root = tasks({"a", "b", "c"});
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "in>a>b>c");
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(sleeper.slept.empty());
}

// A caller that wants out throws from its body; nested walks (a fork's
// branch inside a loop body) hand the exception out unchanged and run
// nothing after it.
TEST_F(SyncWalkTest, AStopThrownDeepInsideNestedWalksLeavesTheWalk) {
  // The second branch is "stop" followed by "never". The fork sits inside a loop of three
  // iterations, with join "j" and continuation "after".
  std::vector<OwnedNode> branches;
  branches.push_back(task("a"));
  branches.push_back(task("stop", task("never")));
  auto root = loop("l", fork(std::move(branches), task("j")), 3, OnMaxPolicy::Fail, task("after"));
  std::vector<std::string> ran;
  // This executor throws WalkStopped when it reaches "stop". Only "a" and "stop" may appear in
  // ran, so "never", the join, later iterations and "after" must all be skipped.
  executors::SyncTaskExecutor stopping = [&](std::string_view id, SharedBytes in) -> TaskOutcome {
    ran.emplace_back(id);
    if (id == "stop") throw executors::WalkStopped();
    return in;
  };
  EXPECT_THROW((void)executors::execute_continuation_sync(*root, bytes("x"), stopping, sleeper.sleeper()),
               executors::WalkStopped);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "stop"}));
}

TEST_F(SyncWalkTest, ChainsThatOutgrowTheStackStillRun) {
  // A walk that recursed once per node would overflow the stack long before
  // this; nodes are linked here directly so building costs nothing per id.
  constexpr int kLength = 300'000;
  // The root starts empty, and each new task takes the previous chain as its continuation. The
  // final root heads a chain of 300000 tasks that all pass their input through, so the output
  // stays "x".
  OwnedNode root;
  for (int i = 0; i < kLength; ++i) root = task("t", std::move(root));
  std::size_t calls = 0;
  executors::SyncTaskExecutor count = [&](std::string_view, SharedBytes in) -> TaskOutcome {
    ++calls;
    return in;
  };
  auto out = executors::execute_continuation_sync(*root, bytes("x"), count, sleeper.sleeper());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(text_of(*out), "x");
  EXPECT_EQ(calls, static_cast<std::size_t>(kLength));
}

TEST_F(SyncWalkTest, ForkRunsBranchesInOrderAndHandsTheJoinTheirOutputs) {
  // Branch a's chain ends with b's output "12", and branch c outputs nothing. The join's input is
  // a JSON array of [branch name, output bytes] pairs, so "12" becomes [49,50] and the empty
  // output becomes [].
  exec.bodies["b"] = [](std::string_view) { return ok("12"); };
  exec.bodies["c"] = [](std::string_view) { return ok(""); };
  std::vector<OwnedNode> branches;
  branches.push_back(tasks({"a", "b"}));
  branches.push_back(tasks({"c"}));
  auto root = tasks({"start"}, fork(std::move(branches), tasks({"merge", "after"})));

  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"start", "a", "b", "c", "merge", "after"}));
  // Every branch starts from the fork's input; a branch is named by its first node.
  EXPECT_EQ(exec.inputs_of("a"), std::vector<std::string>{"in>start"});
  EXPECT_EQ(exec.inputs_of("c"), std::vector<std::string>{"in>start"});
  EXPECT_EQ(exec.inputs_of("merge"), std::vector<std::string>{R"([["a",[49,50]],["c",[]]])"});
  EXPECT_EQ(text_of(*out), R"([["a",[49,50]],["c",[]]]>merge>after)");
}

// With no join, the fork's result is the output of its last branch, here "in>b>c".
TEST_F(SyncWalkTest, ForkWithoutJoinEndsTheWalkWithTheLastBranchOutput) {
  std::vector<OwnedNode> branches;
  branches.push_back(tasks({"a"}));
  branches.push_back(tasks({"b", "c"}));
  auto root = fork(std::move(branches));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "in>b>c");
}

// Branch b fails, so branch c and the join never run, and b's error comes back unchanged.
TEST_F(SyncWalkTest, FailingForkBranchStopsTheLaterBranches) {
  exec.bodies["b"] = [](std::string_view) { return fail("branch b broke"); };
  std::vector<OwnedNode> branches;
  branches.push_back(tasks({"a"}));
  branches.push_back(tasks({"b"}));
  branches.push_back(tasks({"c"}));
  auto root = fork(std::move(branches), tasks({"merge"}));
  auto out = run(root);
  EXPECT_EQ(error_text(out), "branch b broke");
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(SyncWalkTest, KeyedBranchWalksTheMatchedChainAndWrapsItsOutput) {
  // The key function runs as the task "route::key_fn". Its output is the JSON string "gold" with
  // surrounding spaces. The matched chain's JSON output reappears under "result" with its keys
  // ordered a then b, so it is decoded and re-encoded rather than copied. The default chain "d"
  // does not run.
  exec.bodies["route::key_fn"] = [](std::string_view) { return ok(R"( "gold" )"); };
  exec.bodies["g"] = [](std::string_view) { return ok(R"({"b":2, "a":1})"); };
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("gold", tasks({"g"}));
  chains.emplace_back("silver", tasks({"s"}));
  auto root = branch("route", std::move(chains), tasks({"d"}), tasks({"after"}));

  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"route::key_fn", "g", "after"}));
  // The chain gets the branch node's input, not the key.
  EXPECT_EQ(exec.inputs_of("g"), std::vector<std::string>{"in"});
  EXPECT_EQ(exec.inputs_of("after"), std::vector<std::string>{R"({"branch":"gold","result":{"a":1,"b":2}})"});
}

TEST_F(SyncWalkTest, UnmatchedKeyTakesTheDefaultChainAndReportsTheKey) {
  exec.bodies["route::key_fn"] = [](std::string_view) { return ok(R"("slow")"); };
  std::vector<std::pair<std::string, OwnedNode>> chains;
  chains.emplace_back("fast", tasks({"f"}));
  // No chain matches "slow", so the default chain "d" runs. The wrapper still names the unmatched
  // key.
  auto root = branch("route", std::move(chains), tasks({"d"}));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  // "in>d" is not JSON, so the result is null.
  EXPECT_EQ(text_of(*out), R"({"branch":"slow","result":null})");
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"route::key_fn", "d"}));
}

TEST_F(SyncWalkTest, BranchKeyFailures) {
  // The key must decode as a JSON string. An unquoted word or a number yields a decode error
  // naming the branch node by its hex id. With no match and no default, the branch fails with its
  // own message. A failing key function's error passes through as is.
  const std::string node_hex = TaskId::from("route").to_hex();
  struct Case {
    const char* name;
    std::function<TaskOutcome()> key_fn;
    std::string error;
  };
  const Case cases[] = {
      {"no chain and no default", [] { return ok(R"("slow")"); }, "Branch node 'route': no branch matches key 'slow'"},
      {"unquoted word", [] { return ok("fast"); },
       "Failed to decode input for task '" + node_hex +
           "' (expected String (branch key)): expected ident at line 1 column 3"},
      {"number", [] { return ok("42"); },
       "Failed to decode input for task '" + node_hex +
           "' (expected String (branch key)): invalid type: integer `42`, expected a string at line 1 column 2"},
      {"key function fails", [] { return fail("no key today"); }, "no key today"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // exec is shared by every case, so its call record is cleared before each one.
    exec.calls.clear();
    exec.script("route::key_fn", {c.key_fn});
    std::vector<std::pair<std::string, OwnedNode>> chains;
    chains.emplace_back("fast", tasks({"f"}));
    auto root = branch("route", std::move(chains));
    EXPECT_EQ(error_text(run(root)), c.error);
    // Nothing is walked and the key function is not retried.
    EXPECT_EQ(exec.task_ids(), std::vector<std::string>{"route::key_fn"});
  }
}

// A decision is either a leading byte with the value after it (0 here means again, 1 means done,
// as the next test shows) or a JSON object with "_loop" and "value" in either key order. Each
// again-value becomes the next iteration's input, and the done-value [3] flows on to "after".
TEST_F(SyncWalkTest, LoopThreadsEachDecisionValueIntoTheNextIteration) {
  // Leading-byte again, then JSON again, then JSON done.
  exec.script("body",
              {[] { return ok(std::string("\0one", 4)); }, [] { return ok(R"({"_loop":"again","value":{"n":2}})"); },
               [] { return ok(R"({"value":[3], "_loop":"done"})"); }});
  auto root = loop("lp", tasks({"body"}), 5, OnMaxPolicy::Fail, tasks({"after"}));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(exec.inputs_of("body"), (std::vector<std::string>{"in", "one", R"({"n":2})"}));
  EXPECT_EQ(text_of(*out), "[3]>after");
}

TEST_F(SyncWalkTest, LoopDoneAtFirstIterationRunsTheBodyOnce) {
  // The body's first output already means done, so the loop ends after one run and "fin" is the
  // walk's result.
  exec.script("body", {[] { return ok("\1fin"); }});
  auto root = loop("lp", tasks({"body"}), 3, OnMaxPolicy::Fail);
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "fin");
  EXPECT_EQ(exec.task_ids().size(), 1u);
}

TEST_F(SyncWalkTest, LoopAtItsLimitFollowsItsPolicy) {
  // Every run asks for another, with the value naming the run.
  auto body = [this] {
    exec.bodies["body"] = [n = 0](std::string_view) mutable {
      return ok(std::string(1, '\0') + "run" + std::to_string(++n));
    };
  };
  {
    SCOPED_TRACE("exit_with_last");
    body();
    // With ExitWithLast, the third and last run's value "run3" goes on to "after".
    auto root = loop("lp", tasks({"body"}), 3, OnMaxPolicy::ExitWithLast, tasks({"after"}));
    auto out = run(root);
    ASSERT_TRUE(out.ok()) << error_text(out);
    EXPECT_EQ(exec.inputs_of("body").size(), 3u);
    EXPECT_EQ(exec.inputs_of("after"), std::vector<std::string>{"run3"});
  }
  {
    SCOPED_TRACE("fail");
    exec.calls.clear();
    body();
    // With Fail, the walk errors after three runs, naming the loop by its hex id and limit, and
    // "after" never runs.
    auto root = loop("lp", tasks({"body"}), 3, OnMaxPolicy::Fail, tasks({"after"}));
    EXPECT_EQ(error_text(run(root)), "Loop '" + TaskId::from("lp").to_hex() + "' exceeded max iterations (3)");
    EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"body", "body", "body"}));
  }
}

TEST_F(SyncWalkTest, EmptyLoopDecisionIsACodecError) {
  // An executor that hands back no buffer at all is read as empty output.
  for (auto body : {std::function<TaskOutcome()>([] { return ok(""); }),
                    std::function<TaskOutcome()>([]() -> TaskOutcome { return SharedBytes(); })}) {
    exec.script("body", {body});
    auto root = loop("lp", tasks({"body"}), 3, OnMaxPolicy::Fail);
    auto out = run(root);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().as<CodecError>(), nullptr);
    EXPECT_EQ(out.error().message(), "Failed to decode input for task '" + TaskId::from("lp").to_hex() +
                                         "' (expected LoopEnvelope): empty loop envelope");
  }
}

TEST_F(SyncWalkTest, DelaysSleepForTheirDurationAndPassTheSameValueOn) {
  const SharedBytes a_output = bytes("from a");
  exec.bodies["a"] = [a_output](std::string_view) -> TaskOutcome { return a_output; };
  // The chain of delays is 2.5 s, then zero, then 250 ms. Only the two nonzero delays reach the
  // sleeper. Delays are not executor calls, so only a and b are recorded.
  auto root = tasks({"a"}, delay("d1", Duration(2, 500'000'000),
                                 delay("d0", Duration(), delay("d2", Duration::from_millis(250), tasks({"b"})))));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "from a>b");
  // A zero delay does not sleep.
  EXPECT_EQ(sleeper.slept, (std::vector<Duration>{Duration(2, 500'000'000), Duration::from_millis(250)}));
  // The delays hand on a's very buffer, not a copy of it.
  ASSERT_EQ(exec.calls.size(), 2u);
  EXPECT_EQ(exec.calls[1].buffer, a_output.get());
}

TEST_F(SyncWalkTest, SignalWaitIsRefusedAfterTheNodesBeforeIt) {
  // Task a runs first. The signal wait then fails with a CannotResume workflow error, and b never
  // runs.
  auto root = tasks({"a"}, signal_wait("approval", "approve", tasks({"b"})));
  auto out = run(root);
  ASSERT_FALSE(out.ok());
  ASSERT_NE(out.error().workflow(), nullptr);
  EXPECT_NE(out.error().workflow()->as<WorkflowError::CannotResume>(), nullptr);
  EXPECT_EQ(out.error().message(), "Cannot resume workflow: AwaitSignal 'approval' not supported in sync executor");
  EXPECT_EQ(exec.task_ids(), std::vector<std::string>{"a"});
}

TEST_F(SyncWalkTest, ChildWorkflowRunsOnTheCurrentValue) {
  // The child's chain runs on a's output, and its result feeds the continuation b.
  auto root = tasks({"a"}, child("sub", tasks({"k1", "k2"}), tasks({"b"})));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "in>a>k1>k2>b");
}

TEST_F(SyncWalkTest, NestedSubTreesCompose) {
  // A loop whose body is a child workflow containing a fork: the recursion
  // into sub-trees hands values back to the enclosing chains correctly.
  exec.bodies["decide"] = [](std::string_view in) { return ok("\x01" + std::string(in)); };
  std::vector<OwnedNode> branches;
  branches.push_back(tasks({"x"}));
  branches.push_back(tasks({"y"}));
  auto body = child("sub", fork(std::move(branches), tasks({"decide"})));
  auto root = loop("lp", std::move(body), 2, OnMaxPolicy::Fail, tasks({"end"}));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(exec.task_ids(), (std::vector<std::string>{"x", "y", "decide", "end"}));
  EXPECT_EQ(exec.inputs_of("end"), std::vector<std::string>{R"([["x",[105,110,62,120]],["y",[105,110,62,121]]])"});
}

TEST_F(SyncWalkTest, RetriesBackOffAndGiveEveryAttemptTheSameInput) {
  // Every attempt fails. With two retries, 1 s initial and multiplier 2, that is three attempts
  // with sleeps of 1 s then 2 s. The last error, "boom 3", is returned as a task error, and one
  // log event is written per retry with the delay in milliseconds and the error that caused it.
  exec.script("flaky", {[] { return fail("boom 1"); }, [] { return fail("boom 2"); }, [] { return fail("boom 3"); }});
  auto root =
      tasks({"a"}, retried_task("flaky", RetryPolicy{2, Duration::from_secs(1), 2.0f, std::nullopt}, tasks({"b"})));
  auto out = run(root);
  EXPECT_EQ(error_text(out), "boom 3");
  ASSERT_NE(out.error().as<RuntimeError::Task>(), nullptr);
  EXPECT_EQ(sleeper.slept, (std::vector<Duration>{Duration::from_secs(1), Duration::from_secs(2)}));
  EXPECT_EQ(retry_events(), (std::vector<std::string>{"task_id=flaky delay_ms=1000 error=boom 1",
                                                      "task_id=flaky delay_ms=2000 error=boom 2"}));
  // Three attempts, each handed the one buffer a produced.
  ASSERT_EQ(exec.calls.size(), 4u);
  // calls[0] is a. Attempts 1 to 3 all received the same buffer pointer.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(exec.calls[i].task_id, "flaky");
    EXPECT_EQ(exec.calls[i].input, "in>a");
    EXPECT_EQ(exec.calls[i].buffer, exec.calls[1].buffer);
  }
}

TEST_F(SyncWalkTest, RetriedTaskThatRecoversContinuesTheWalk) {
  // The second attempt succeeds, so there is one 10 ms sleep and "fine" continues into b.
  exec.script("flaky", {[] { return fail("once"); }, [] { return ok("fine"); }});
  auto root = retried_task("flaky", RetryPolicy{5, Duration::from_millis(10), 3.0f, std::nullopt}, tasks({"b"}));
  auto out = run(root);
  ASSERT_TRUE(out.ok()) << error_text(out);
  EXPECT_EQ(text_of(*out), "fine>b");
  EXPECT_EQ(sleeper.slept, std::vector<Duration>{Duration::from_millis(10)});
}

TEST_F(SyncWalkTest, TaskWithoutPolicyFailsAtOnceWithoutWaitingOrLogging) {
  // With no retry policy, a single failure ends the walk: b does not run, nothing sleeps and
  // nothing is logged.
  exec.script("a", {[] { return fail("first and last"); }});
  auto root = tasks({"a", "b"});
  EXPECT_EQ(error_text(run(root)), "first and last");
  EXPECT_EQ(exec.task_ids(), std::vector<std::string>{"a"});
  EXPECT_TRUE(sleeper.slept.empty());
  EXPECT_TRUE(retry_events().empty());
}

TEST_F(SyncWalkTest, CodecFailureOfATaskKeepsItsCase) {
  const TaskId id = TaskId::from("a");
  // The body returns a CodecError itself. The walk must keep it as a CodecError with its own
  // message rather than turn it into a plain task error.
  exec.bodies["a"] = [id](std::string_view) -> TaskOutcome {
    return Err(BoxedError(std::make_unique<CodecError>(CodecError::Encode{id, "not JSON"})));
  };
  auto root = tasks({"a"});
  auto out = run(root);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().as<CodecError>(), nullptr);
  EXPECT_EQ(out.error().message(), "Failed to encode output for task '" + id.to_hex() + "': not JSON");
}

}  // namespace
}  // namespace tamzel::runtime::testing
