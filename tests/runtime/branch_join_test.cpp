/*
 * Tests how a keyed branch node picks its chain and what input a fork's join receives.
 * resolve_branch decodes a task's output as a JSON string key, looks it up among the keyed chains,
 * and falls back to the default chain when there is one. A decode failure carries the codec's own
 * message, position included. resolve_join encodes every branch output as a name and byte-array
 * pair for the join task; with no join, the last output passes through unchanged.
 */
#include <gtest/gtest.h>

#include "core/graph/fork.hpp"
#include "runtime/execution/helpers.hpp"
#include "tests/runtime/walk_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

// Owns the chain nodes so the raw pointers that resolve_branch returns stay valid while they are
// read.
struct Chains {
  std::map<std::string, OwnedNode> keyed;
  OwnedNode fallback;
};

Chains fast_chains(bool with_default) {
  Chains c;
  c.keyed.emplace("fast", tasks({"f"}));
  c.keyed.emplace("ab", tasks({"ab"}));
  // Without a default the fallback stays null, and an unmatched key becomes an error instead of a
  // fallback.
  if (with_default) c.fallback = tasks({"d"});
  return c;
}

// "key -> first node of the chosen chain", or the error text.
std::string choose(std::string_view key_output, bool with_default) {
  const Chains c = fast_chains(with_default);
  // The chosen chain is reported by its first node's id; a key that falls back keeps its own text
  // (slow -> d).
  auto r = helpers::resolve_branch("route", to_bytes(key_output), c.keyed, c.fallback.get());
  if (!r.ok()) return r.error().message();
  return r->key + " -> " + r->chain->id();
}

TEST(ResolveBranchTest, PicksTheChainByTheDecodedKey) {
  // The prefix names the task by its hex id, not by "route".
  const std::string codec = "Failed to decode input for task '" + TaskId::from("route").to_hex() +
                            "' (expected String (branch key)): ";
  struct Case {
    std::string_view output;
    bool with_default;
    std::string result;
  };
  const Case cases[] = {
      {R"("fast")", false, "fast -> f"},
      {" \t\"fast\" \r\n", false, "fast -> f"},
      {R"("a\u0062")", false, "ab -> ab"},
      {R"("slow")", true, "slow -> d"},
      {R"("fast")", true, "fast -> f"},
      {R"("slow")", false, "Branch node 'route': no branch matches key 'slow'"},
      // Keys compare as exact texts.
      {R"("Fast")", false, "Branch node 'route': no branch matches key 'Fast'"},
      {"", false, codec + "EOF while parsing a value at line 1 column 0"},
      {"42", true, codec + "invalid type: integer `42`, expected a string at line 1 column 2"},
      {"null", true, codec + "invalid type: null, expected a string at line 1 column 4"},
      {R"({"k":"fast"})", true, codec + "invalid type: map, expected a string at line 1 column 1"},
      {R"("fast" "slow")", true, codec + "trailing characters at line 1 column 8"},
      {R"("fast)", true, codec + "EOF while parsing a string at line 1 column 5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose(c.output, c.with_default), c.result) << "key output: " << c.output;
  }
}

std::string join_input(const std::vector<graph::BranchOutput>& results) {
  const auto join = tasks({"merge"});
  auto r = graph::resolve_join(join.get(), results);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return {};
  EXPECT_EQ(r->join, join.get());
  return text_of(r->value);
}

// Each output is written as an array of byte values: "12" becomes [49,50], and an empty output
// becomes [].
TEST(ResolveJoinTest, JoinInputListsEveryBranchOutputAsBytes) {
  EXPECT_EQ(join_input({{"a", bytes("12")}, {"b", bytes("")}}), R"([["a",[49,50]],["b",[]]])");
  // Quote and backslash in a branch name are escaped in the JSON, and the bytes 0 and 255 are
  // written as plain numbers.
  EXPECT_EQ(join_input({{"q\"b\\s", share(Bytes{0, 255})}}), R"([["q\"b\\s",[0,255]]])");
  EXPECT_EQ(join_input({}), "[]");
}

TEST(ResolveJoinTest, WithoutAJoinTheLastOutputPassesUnchanged) {
  const SharedBytes last = bytes("B");
  auto r = graph::resolve_join(nullptr, {{"a", bytes("A")}, {"b", last}});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->join, nullptr);
  // The comparison is against the same shared pointer as the last output, so no copy is expected.
  EXPECT_EQ(r->value, last);

  auto empty = graph::resolve_join(nullptr, {});
  // With no join and no branches there is no last output to pass on, so the call fails.
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "Fork must have at least one branch");
}

}  // namespace
}  // namespace tamzel::runtime::testing
