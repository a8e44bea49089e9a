/*
 * Each test drives PersistentTaskMap and an unordered_map model with the same puts and erases,
 * then checks that every reader of the map agrees with the model. The crafted ids differ from a
 * shared base in single bits, so they part only at chosen depths of the trie, and the rest come
 * from hashing task names. Scripted steps, a long random run, bulk building, copy independence,
 * equality and iteration from a found entry are each checked this way, through apply and
 * expect_matches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/model/persistent_task_map.hpp"

namespace tamzel {
namespace {

using Map = PersistentTaskMap<std::string>;
using Model = std::unordered_map<TaskId, std::string, Hash32Hasher>;

// Hashing distinct names gives ids spread over the whole range, unlike the crafted ids below.
TaskId digest(int n) { return TaskId::from("task-" + std::to_string(n)); }

// Ids that agree on every bit but the ones flipped in a shared base, so
// they share long prefixes: a flip in the last bit parts two ids only at
// the deepest level of the trie.
TaskId near(std::initializer_list<unsigned> flipped_bits) {
  // Every byte starts at the same fill value; for each listed bit, bit / 8 picks the byte and 0x80
  // >> (bit % 8) picks the bit, most significant first. Bit 255 is the lowest bit of byte 31 and
  // bit 7 is the lowest bit of byte 0.
  Hash32::Bytes32 bytes;
  bytes.fill(0x5a);
  for (unsigned bit : flipped_bits) bytes[bit / 8] ^= static_cast<std::uint8_t>(0x80u >> (bit % 8));
  return TaskId(Hash32(bytes));
}

const TaskId kBase = near({});
const TaskId kLastBit = near({255});
const TaskId kBit254 = near({254});
const TaskId kBoth = near({254, 255});
const TaskId kMiddle = near({128});
const TaskId kSecondLevel = near({7});
const TaskId kFirstLevel = near({0});

// 127 ids: the 7 crafted ones and 120 hashed ones. Tests never insert some of them, so lookups of
// absent ids get checked too.
std::vector<TaskId> key_pool() {
  std::vector<TaskId> pool = {kBase, kLastBit, kBit254, kBoth, kMiddle, kSecondLevel, kFirstLevel};
  for (int n = 0; n < 120; ++n) pool.push_back(digest(n));
  return pool;
}

// Everything a reader can observe agrees with the model: size, lookups of
// every pool id (present or not), one visit per entry, and equality with a
// map built afresh from the model in another order (the shape depends only
// on the contents).
void expect_matches(const Map& map, const Model& model, const std::vector<TaskId>& pool) {
  // ASSERT so that a wrong size stops the check before thousands of follow-on failures.
  ASSERT_EQ(map.size(), model.size());
  EXPECT_EQ(map.empty(), model.empty());
  for (const TaskId& id : pool) {
    auto want = model.find(id);
    const std::string* got = map.get(id);
    // get, contains, find and at must agree with the model on whether each id is present and on
    // its value.
    ASSERT_EQ(got != nullptr, want != model.end()) << id.to_hex();
    EXPECT_EQ(map.contains(id), want != model.end());
    EXPECT_EQ(map.find(id) != map.end(), want != model.end());
    if (got) {
      EXPECT_EQ(*got, want->second);
      EXPECT_EQ(map.find(id)->second, want->second);
      EXPECT_EQ(map.at(id), want->second);
    }
  }
  // The seen set catches an iterator that visits one entry twice; the size check afterwards
  // catches one that skips entries.
  std::unordered_set<TaskId, Hash32Hasher> seen;
  for (const auto& [id, value] : map) {
    EXPECT_TRUE(seen.insert(id).second) << "visited twice: " << id.to_hex();
    auto want = model.find(id);
    ASSERT_NE(want, model.end()) << "visited but absent: " << id.to_hex();
    EXPECT_EQ(value, want->second);
  }
  EXPECT_EQ(seen.size(), model.size());

  std::vector<std::pair<TaskId, std::string>> entries(model.begin(), model.end());
  // Sorting by b.first < a.first rebuilds in descending id order, which has nothing to do with the
  // order the map was filled in.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return b.first < a.first; });
  Map rebuilt;
  for (const auto& [id, value] : entries) rebuilt.insert_or_assign(id, value);
  EXPECT_TRUE(map == rebuilt);
}

struct Op {
  enum Kind { Put, Erase } kind;
  TaskId id;
  std::string value;  // for Put
};

void apply(Map& map, Model& model, const Op& op) {
  if (op.kind == Op::Put) {
    // insert_or_assign must return true only when the id was absent.
    const bool was_new = !model.contains(op.id);
    EXPECT_EQ(map.insert_or_assign(op.id, op.value), was_new);
    model.insert_or_assign(op.id, op.value);
  } else {
    // The map's erase result is compared with the model's count of removed entries, 0 or 1.
    EXPECT_EQ(map.erase(op.id), model.erase(op.id));
  }
}

TEST(PersistentTaskMap, ScriptedOperationsMatchAStandardMap) {
  // The steps depend on each other: each erase and put relies on the entries the earlier steps
  // left in place.
  const Op script[] = {
      {Op::Erase, kBase, ""},  // erase from an empty map
      {Op::Put, kBase, "base"},
      {Op::Put, kBase, "base again"},  // replace the lone root entry
      {Op::Put, kLastBit, "last"},     // parts from kBase only at the deepest level
      {Op::Put, kBit254, "254"},
      {Op::Put, kBoth, "both"},
      {Op::Put, kMiddle, "middle"},
      {Op::Put, kSecondLevel, "second"},
      {Op::Put, kFirstLevel, "first"},
      {Op::Put, digest(1), "d1"},
      {Op::Put, kLastBit, "last again"},  // replace at the deepest level
      {Op::Erase, digest(2), ""},        // absent
      {Op::Erase, kBase, ""},            // its deep partner moves up
      {Op::Erase, kBit254, ""},
      {Op::Put, kBase, "base back"},  // back into the collapsed chain
      {Op::Erase, kLastBit, ""},
      {Op::Erase, kBoth, ""},
      {Op::Erase, kFirstLevel, ""},
      {Op::Erase, kSecondLevel, ""},
      {Op::Erase, kMiddle, ""},
      {Op::Erase, kBase, ""},
      {Op::Erase, digest(1), ""},  // down to empty
      {Op::Erase, digest(1), ""},
      {Op::Put, kLastBit, "after empty"},
  };
  const std::vector<TaskId> pool = key_pool();
  Map map;
  Model model;
  int step = 0;
  for (const Op& op : script) {
    // Labels any failure with the step that caused it.
    SCOPED_TRACE("step " + std::to_string(step++));
    apply(map, model, op);
    expect_matches(map, model, pool);
  }
}

TEST(PersistentTaskMap, RandomOperationsMatchAStandardMap) {
  const std::vector<TaskId> pool = key_pool();
  // A fixed seed makes every run replay the same steps.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  Map map;
  Model model;
  for (int step = 0; step < 3000; ++step) {
    // Puts outweigh erases early on so the map grows, then they balance.
    const int erase_below = step < 1000 ? 25 : 50;
    const TaskId id = pool[pick(rng)];
    // roll is 0 to 99, so about 25% of steps erase during the first 1000 steps and about 50% after
    // that.
    const Op op = roll(rng) < erase_below ? Op{Op::Erase, id, ""} : Op{Op::Put, id, "v" + std::to_string(step)};
    apply(map, model, op);
    // The full check runs only every 50 steps because each one probes the whole pool and builds a
    // map from scratch.
    if (step % 50 == 0) {
      SCOPED_TRACE("step " + std::to_string(step));
      expect_matches(map, model, pool);
    }
  }
  expect_matches(map, model, pool);
  // Erasing every pool id must leave both sides empty.
  for (const TaskId& id : pool) apply(map, model, {Op::Erase, id, ""});
  expect_matches(map, model, pool);
}

TEST(PersistentTaskMap, BuiltFromEntriesMatchesOneByOneInsertion) {
  const std::vector<TaskId> pool = key_pool();
  std::mt19937 rng(7);
  std::uniform_int_distribution<std::size_t> pick(0, pool.size() - 1);
  // Counts 0, 1 and 2 cover the empty map, a lone entry and the smallest deep pair.
  for (std::size_t count : {0, 1, 2, 40, 400}) {
    SCOPED_TRACE(std::to_string(count) + " entries");
    // Drawn with repeats, so some ids come more than once: the last wins.
    std::vector<std::pair<TaskId, std::string>> entries;
    // From two entries up, the list opens with the pair that parts only at the last bit.
    if (count >= 2) entries = {{kBase, "deep a"}, {kLastBit, "deep b"}};
    while (entries.size() < count) entries.emplace_back(pool[pick(rng)], "v" + std::to_string(entries.size()));
    Map one_by_one;
    Model model;
    for (const auto& [id, value] : entries) apply(one_by_one, model, {Op::Put, id, value});
    // from_entries must keep the last value given for a repeated id, as one-by-one insertion does.
    const Map built = Map::from_entries(entries);
    expect_matches(built, model, pool);
    EXPECT_TRUE(built == one_by_one);
  }
}

// A copied map must behave as its own map: changing either the copy or the original must never
// show up in the other.
TEST(PersistentTaskMap, CopiesStayIndependentWhicheverSideChanges) {
  const std::vector<TaskId> pool = key_pool();
  Map original;
  Model original_model;
  for (int n = 0; n < 80; ++n) apply(original, original_model, {Op::Put, digest(n), "o" + std::to_string(n)});
  apply(original, original_model, {Op::Put, kBase, "base"});
  apply(original, original_model, {Op::Put, kLastBit, "last"});

  // Changing the copy: insert, replace, erase, including inside a deep chain.
  Map copy = original;
  Model copy_model = original_model;
  // The ops insert, replace and erase, including an erase of kBase, which parts from kLastBit only
  // at the deepest level.
  for (const Op& op : {Op{Op::Put, digest(200), "new"}, Op{Op::Put, digest(3), "replaced"},
                       Op{Op::Erase, digest(4), ""}, Op{Op::Erase, kBase, ""}, Op{Op::Put, kBoth, "both"}}) {
    apply(copy, copy_model, op);
  }
  expect_matches(copy, copy_model, pool);
  expect_matches(original, original_model, pool);

  // Changing the original after the copy was taken.
  Map later = original;
  Model later_model = original_model;
  for (const Op& op : {Op{Op::Put, digest(5), "changed"}, Op{Op::Erase, kLastBit, ""}, Op{Op::Erase, digest(6), ""}}) {
    apply(original, original_model, op);
  }
  expect_matches(original, original_model, pool);
  expect_matches(later, later_model, pool);
  expect_matches(copy, copy_model, pool);

  // update and update_all copy before they change anything.
  Map updated = later;
  // update returns true and runs the callback only when the id is present; for an absent id it
  // returns false.
  EXPECT_TRUE(updated.update(digest(7), [](std::string& v) { v += "+"; }));
  EXPECT_FALSE(updated.update(digest(999), [](std::string& v) { v += "+"; }));
  Model updated_model = later_model;
  updated_model[digest(7)] += "+";
  expect_matches(updated, updated_model, pool);
  Map all = later;
  // update_all hands the callback every id with its value; the model mirrors the change.
  all.update_all([](const TaskId& id, std::string& v) { v = id.to_hex().substr(0, 4) + v; });
  Model all_model = later_model;
  for (auto& [id, v] : all_model) v = id.to_hex().substr(0, 4) + v;
  expect_matches(all, all_model, pool);
  // later is still unchanged after both of its copies were updated.
  expect_matches(later, later_model, pool);

  // A moved-from map is empty; the target holds what the source held.
  Map moved_to = std::move(all);
  // A moved-from map must be empty in every observable way: empty(), size() and begin() == end().
  EXPECT_TRUE(all.empty());
  EXPECT_EQ(all.size(), 0u);
  EXPECT_TRUE(all.begin() == all.end());
  expect_matches(moved_to, all_model, pool);
}

TEST(PersistentTaskMap, EqualityComparesContents) {
  // build replays the ops through apply, so each step is also checked against a throwaway model.
  auto build = [](std::vector<Op> ops) {
    Map map;
    Model model;
    for (const Op& op : ops) apply(map, model, op);
    return map;
  };
  const Map abc = build({{Op::Put, kBase, "a"}, {Op::Put, kLastBit, "b"}, {Op::Put, digest(1), "c"}});
  const struct {
    const char* name;
    Map other;
    bool equal;
  } cases[] = {
      {"same entries, other order",
       build({{Op::Put, digest(1), "c"}, {Op::Put, kLastBit, "b"}, {Op::Put, kBase, "a"}}), true},
      {"same entries after detours",
       build({{Op::Put, kBoth, "x"}, {Op::Put, kLastBit, "old"}, {Op::Put, digest(1), "c"}, {Op::Put, kBase, "a"},
              {Op::Erase, kBoth, ""}, {Op::Put, kLastBit, "b"}}),
       true},
      {"one value differs", build({{Op::Put, kBase, "a"}, {Op::Put, kLastBit, "B"}, {Op::Put, digest(1), "c"}}),
       false},
      {"one id differs", build({{Op::Put, kBase, "a"}, {Op::Put, kBit254, "b"}, {Op::Put, digest(1), "c"}}), false},
      {"one entry fewer", build({{Op::Put, kBase, "a"}, {Op::Put, kLastBit, "b"}}), false},
      {"empty", Map(), false},
  };
  for (const auto& c : cases) {
    // Both operand orders are compared, so equality must be symmetric.
    EXPECT_EQ(abc == c.other, c.equal) << c.name;
    EXPECT_EQ(c.other == abc, c.equal) << c.name;
  }
  // Putting and then erasing the same id must compare equal to a new empty map.
  EXPECT_TRUE(build({{Op::Put, kBase, "a"}, {Op::Erase, kBase, ""}}) == Map());
}

// With over 300 entries, including deep pairs, iterating from find(id) must visit exactly the tail
// of the full iteration order from that id onward.
TEST(PersistentTaskMap, IterationFromAFoundEntryVisitsTheRest) {
  Map map;
  for (int n = 0; n < 300; ++n) map.insert_or_assign(digest(n), std::to_string(n));
  for (const TaskId& id : {kBase, kLastBit, kBit254, kMiddle}) map.insert_or_assign(id, "near");
  std::vector<TaskId> order;
  for (const auto& [id, value] : map) order.push_back(id);
  ASSERT_EQ(order.size(), map.size());
  // Checks every seventh position to keep the run short.
  for (std::size_t i = 0; i < order.size(); i += 7) {
    std::vector<TaskId> rest;
    for (auto it = map.find(order[i]); it != map.end(); ++it) rest.push_back(it->first);
    EXPECT_EQ(rest, std::vector<TaskId>(order.begin() + static_cast<std::ptrdiff_t>(i), order.end()));
  }
}

}  // namespace
}  // namespace tamzel
