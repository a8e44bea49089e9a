/*
 * These tests check that a built continuation tree turns into a canonical text covering every node
 * kind, and that the definition hash is the SHA-256 digest of that text. The hash must ignore
 * settings that do not change what runs (tags, priority, display text, retry max_delay, branch key
 * order) and must change with those that do. They also cover the plain form from to_serializable,
 * which turns durations into millisecond counts, and its task_ids listing. The fixtures build
 * every tree through FlowBuilder and build_continuation.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/model/serializable.hpp"
#include "tests/model/fixtures.hpp"

namespace tamzel {
namespace {

using testing::build_ok;
using testing::chain;
using testing::example_builder;
using testing::hash_of;
using testing::text_of;

// kExampleText is the expected text for the fixture's tree with one node of each kind, so any
// change to the text format shows up here first.
TEST(CanonicalText, CoversEveryNodeKind) {
  EXPECT_EQ(text_of(example_builder()), testing::kExampleText);
}

TEST(DefinitionHash, IsTheDigestOfTheCanonicalText) {
  // SHA-256 of kExampleText, computed independently of this code base.
  EXPECT_EQ(hash_of(example_builder()).to_hex(),
            "a9710901b17c05afa506267069053a6d5cd7c3f30a7f3a3bec582cf0b2c4955f");
}

TEST(DefinitionHash, StreamsIntoARunningComputation) {
  // hash_continuation feeds the same text into a caller's computation, which
  // may already hold other bytes.
  auto root = build_ok(example_builder());
  ASSERT_TRUE(root);
  crypto::Sha256 sha;
  sha.update("prefix|");
  hash_continuation(root->to_serializable(), sha);
  // The digest of "prefix|" followed by the text must equal the running result, so
  // hash_continuation adds exactly the canonical text to the computation and no bytes of its own.
  EXPECT_EQ(Hash32(sha.finish()), Hash32(crypto::sha256(std::string("prefix|") + testing::kExampleText)));
}

// Metadata with only a timeout set, so the text gains a single "t:" field.
TaskMetadata timed(Duration timeout) {
  TaskMetadata m;
  m.timeout = timeout;
  return m;
}
// Metadata with only a retry policy set, its last field left empty.
TaskMetadata retrying(std::uint32_t max, Duration initial, float multiplier) {
  TaskMetadata m;
  m.retries = RetryPolicy{max, initial, multiplier, std::nullopt};
  return m;
}

// Durations are written as whole milliseconds, truncated: 1.5 ms becomes 1 and 0.4 ms becomes 0.
// Task fields come in the order t:, r:, v:. 1e17 seconds is 1e20 ms, above the largest 64-bit
// value (about 1.8e19), so the count is wider than 64 bits. The float 123456789.0f is written
// 123456790, the short form that reads back to the same float, and 1e-7f is written in full
// without an exponent.
TEST(CanonicalText, WritesNumbersAsTheStoredFormNeeds) {
  const struct {
    const char* what;
    std::function<void(FlowBuilder&)> add;
    const char* text;
  } cases[] = {
      {"bare task", [](auto& b) { b.add_task("t", {}); }, "T:t;"},
      {"two tasks", [](auto& b) { b.add_task("t", {}); b.add_task("u", {}); }, "T:t;T:u;"},
      {"sub-millisecond timeout truncated", [](auto& b) { b.add_task("t", timed(Duration(0, 1'500'000))); },
       "T:t:t:1;"},
      {"zero timeout", [](auto& b) { b.add_task("t", timed({})); }, "T:t:t:0;"},
      {"initial delay below a millisecond",
       [](auto& b) { b.add_task("t", retrying(0, Duration(0, 400'000), 1.0f)); }, "T:t:r:0:0:1;"},
      // 8.2 s is 8 s + 200000000 ns exactly, not 8.19999... s.
      {"8.2 s delay", [](auto& b) { (void)b.add_delay("d", 8.2); }, "D:d:8200;"},
      {"huge delay needs more than 64 bits of milliseconds", [](auto& b) { (void)b.add_delay("d", 1e17); },
       "D:d:100000000000000000000;"},
      {"multiplier rounded as a 32-bit float",
       [](auto& b) { b.add_task("t", retrying(1, Duration::from_secs(1), 123456789.0f)); },
       "T:t:r:1:1000:123456790;"},
      {"multiplier 0.1", [](auto& b) { b.add_task("t", retrying(1, Duration::from_secs(1), 0.1f)); },
       "T:t:r:1:1000:0.1;"},
      {"multiplier one ten-millionth", [](auto& b) { b.add_task("t", retrying(1, {}, 1e-7f)); },
       "T:t:r:1:0:0.0000001;"},
      {"version after retries",
       [](auto& b) {
         // The largest 32-bit retry count is written in full; all three task fields then appear,
         // in t, r, v order.
         TaskMetadata m = retrying(4294967295u, Duration::from_secs(2), 2.0f);
         m.timeout = Duration::from_secs(5);
         m.version = "1.2";
         b.add_task("t", m);
       },
       "T:t:t:5000:r:4294967295:2000:2:v:1.2;"},
      {"signal wait without timeout", [](auto& b) { (void)b.add_signal_wait("s", "name", std::nullopt); },
       "S:s:name;"},
      {"branch without default, then a task",
       [](auto& b) {
         (void)b.add_branch({{"k", chain({"a", "b"})}}, std::nullopt);
         // The builder numbers branches from branch_0; the task that follows the branch is written
         // after the branch's closing "};".
         b.add_task("n", {});
       },
       "B:branch_0{k=>T:a;T:b;,};T:n;"},
      {"single-branch fork", [](auto& b) { (void)b.add_fork({chain({"p"})}, "j", {}); }, "F:p[T:p;,]J:T:j;"},
      {"loop that fails at its limit", [](auto& b) { (void)b.add_loop("body", {}, 1, OnMaxPolicy::Fail); },
       "L:loop_0:1:fail{T:body;};"},
      {"ids go in unescaped",
       [](auto& b) {
         // Ids and signal names are written as given, even when they hold the text's own
         // delimiters.
         b.add_task("a;b:{c}", {});
         (void)b.add_signal_wait("s", "na=>me", std::nullopt);
       },
       "T:a;b:{c};S:s:na=>me;"},
      {"fork nested in a child, followed by more",
       [](auto& b) {
         // The child's steps go in whole, and the nested fork is named from its branches' first
         // ids joined by "||".
         FlowBuilder child;
         (void)child.add_fork({chain({"x"}), chain({"y"})}, "jx", {});
         child.add_task("after_join", {});
         b.add_child_workflow("cw", child.steps);
         (void)b.add_delay("d", 0.001);
       },
       "CW:cw{F:x||y[T:x;,T:y;,]J:T:jx;T:after_join;};D:d:1;"},
  };
  // Each case starts from a fresh builder, so auto-numbered ids start again at _0.
  for (const auto& c : cases) {
    FlowBuilder b;
    c.add(b);
    EXPECT_EQ(text_of(b), c.text) << c.what;
  }
  // The builder refuses a negative multiplier; a tree made without it still
  // has a text for one.
  const OwnedNode by_hand = make_owned(WorkflowContinuation::Task{
      "t", std::nullopt, RetryPolicy{1, {}, -1.5f, std::nullopt}, std::nullopt, {}, std::nullopt, nullptr});
  // canonical_text also works on a node made by hand with make_owned, and the negative multiplier
  // is written with its sign.
  EXPECT_EQ(canonical_text(by_hand->to_serializable()), "T:t:r:1:0:-1.5;");
}

TEST(CanonicalText, OrdersBranchKeysByBytes) {
  FlowBuilder b;
  // A prefix sorts before its extensions; bytes >= 0x80 sort after ASCII.
  (void)b.add_branch({{"\xC3\xA9", chain({"e"})}, {"ab", chain({"2"})}, {"a", chain({"1"})}, {"B", chain({"0"})}},
                     std::nullopt);
  // Keys come out in byte order whatever order they were added in: "B" (0x42) before "a" (0x61),
  // "a" before "ab", and the two-byte key last.
  EXPECT_EQ(text_of(b), "B:branch_0{B=>T:0;,a=>T:1;,ab=>T:2;,\xC3\xA9=>T:e;,};");
}

// Each builder is built by `make`; `tweak` changes one thing about it.
FlowBuilder variant_of(const std::function<void(FlowBuilder&, bool)>& make, bool tweaked) {
  // make builds the same definition each time, except for the one thing it changes when tweaked is
  // true.
  FlowBuilder b;
  make(b, tweaked);
  return b;
}

// Each case builds its definition twice, once untweaked and once tweaked, and both builds must
// hash the same.
TEST(DefinitionHash, IgnoresLabelsTagsPrioritiesAndMaxDelay) {
  const std::pair<const char*, std::function<void(FlowBuilder&, bool)>> cases[] = {
      {"tags", [](auto& b, bool t) {
         TaskMetadata m;
         if (t) m.tags = {"gpu"};
         b.add_task("t", m);
       }},
      {"priority", [](auto& b, bool t) {
         TaskMetadata m;
         if (t) m.priority = 1;
         b.add_task("t", m);
       }},
      {"display name and description", [](auto& b, bool t) {
         TaskMetadata m;
         if (t) {
           m.display_name = "Nice";
           m.description = "Does things";
         }
         (void)b.add_fork({{{"a", m}}}, "j", m);
       }},
      {"retry max_delay", [](auto& b, bool t) {
         TaskMetadata m = retrying(2, Duration::from_secs(1), 2.0f);
         if (t) m.retries->max_delay = Duration::from_secs(60);
         (void)b.add_loop("body", m, 3, OnMaxPolicy::Fail);
       }},
      {"order of branch keys", [](auto& b, bool t) {
         // Swapping the keyed chains does not change the hash, because the text sorts branch keys
         // by bytes.
         std::vector<KeyedChain> keyed{{"x", chain({"hx"})}, {"y", chain({"hy"})}};
         if (t) std::swap(keyed[0], keyed[1]);
         (void)b.add_branch(keyed, std::nullopt);
       }},
  };
  for (const auto& [what, make] : cases) {
    // The untweaked and tweaked builds of each case must hash the same.
    EXPECT_EQ(hash_of(variant_of(make, false)), hash_of(variant_of(make, true))) << what;
  }
}

// Here each tweak changes what runs, so the two builds of each case must hash differently; one
// millisecond of timeout is enough.
TEST(DefinitionHash, ChangesWithWhatRuns) {
  const std::pair<const char*, std::function<void(FlowBuilder&, bool)>> cases[] = {
      {"timeout by one millisecond", [](auto& b, bool t) {
         b.add_task("t", timed(Duration::from_millis(t ? 1001 : 1000)));
       }},
      {"order of fork branches", [](auto& b, bool t) {
         // Unlike branch keys, fork branches keep their order in the text, so swapping them
         // changes the hash.
         std::vector<Chain> branches{chain({"a"}), chain({"c"})};
         if (t) std::swap(branches[0], branches[1]);
         (void)b.add_fork(branches, "j", {});
       }},
      {"on_max", [](auto& b, bool t) {
         (void)b.add_loop("body", {}, 3, t ? OnMaxPolicy::ExitWithLast : OnMaxPolicy::Fail);
       }},
      {"version", [](auto& b, bool t) {
         TaskMetadata m;
         if (t) m.version = "2";
         b.add_task("t", m);
       }},
      {"signal name", [](auto& b, bool t) { (void)b.add_signal_wait("s", t ? "go" : "stop", std::nullopt); }},
      {"default chain", [](auto& b, bool t) {
         (void)b.add_branch({{"k", chain({"a"})}}, t ? std::optional(chain({"d"})) : std::nullopt);
       }},
  };
  for (const auto& [what, make] : cases) {
    EXPECT_NE(hash_of(variant_of(make, false)), hash_of(variant_of(make, true))) << what;
  }
}

// to_serializable truncates timeouts to whole milliseconds: 2 s plus 999999 ns gives 2000, and
// 0.0015 s gives 1. The retry policy is kept with its Duration values.
TEST(SerializableContinuation, CopiesDurationsAsMilliseconds) {
  FlowBuilder b;
  TaskMetadata m = retrying(3, Duration(1, 999'999'999), 2.0f);
  m.timeout = Duration(2, 999'999);
  m.tags = {"t1"};
  m.priority = 2;
  b.add_task("t", m);
  // A 1.5 ms signal timeout, checked below to come out as 1 ms.
  ASSERT_TRUE(b.add_signal_wait("s", "n", 0.0015).ok());
  auto root = build_ok(b);
  ASSERT_TRUE(root);
  auto plain = root->to_serializable();
  // The root of the plain tree is the task, and its next node is the signal wait.
  const auto& task = std::get<SerializableContinuation::Task>(plain.node());
  EXPECT_EQ(task.timeout_ms, u128{2000});
  EXPECT_EQ(task.retry_policy, m.retries);  // durations kept as they are
  EXPECT_EQ(task.tags, m.tags);
  EXPECT_EQ(task.priority, 2);
  ASSERT_TRUE(task.next);
  EXPECT_EQ(std::get<SerializableContinuation::AwaitSignal>(task.next->node()).timeout_ms, u128{1});
}

// task_ids lists every node's id, containers included: the fork id "a||c" comes before its
// branches, the join "merge" after them, and each branch key's chain in key order before the
// default.
TEST(SerializableContinuation, ListsEveryNodeId) {
  auto root = build_ok(example_builder());
  ASSERT_TRUE(root);
  auto plain = root->to_serializable();
  const auto listed = plain.task_ids();
  std::vector<std::string> ids(listed.begin(), listed.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"fetch", "a||c", "a", "b", "c", "merge", "wait1", "sig1", "branch_0", "hx",
                                           "hy", "hd", "loop_0", "body", "child1", "k"}));
}

}  // namespace
}  // namespace tamzel
