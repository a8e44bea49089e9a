/*
 * Checks the arithmetic and caching helpers a parked workflow relies on: wake times from a delay,
 * signal timeouts, how often a task deadline is rechecked, and which fork branch results can be
 * reused on resume. Each test calls the helpers directly against a fixed instant and compares
 * exact values or texts, so no runtime or store is involved.
 */
#include <gtest/gtest.h>

#include "runtime/execution/control_flow.hpp"
#include "core/graph/fork.hpp"
#include "runtime/execution/helpers.hpp"
#include "tests/runtime/walk_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

// The fraction sits one nanosecond below a whole second, so any added nanoseconds carry into the
// seconds.
const UtcInstant kNow = UtcInstant::from_unix(1740830405, 999'999'999);
constexpr const char* kTooLong = "Cannot resume workflow: Source duration value is out of range for the target type";

// Turns success and refusal alike into text, so that a wake time and an error compare the same
// way.
std::string wake_at(Duration d, UtcInstant now = kNow) {
  auto r = control_flow::compute_wake_at(d, now);
  return r.ok() ? r->rfc3339_z() : r.error().message();
}

TEST(WakeTimeTest, DelayWakeTimes) {
  // Ten seconds before the last representable instant.
  const UtcInstant near_end = UtcInstant::max().saturating_sub(Duration::from_secs(10));
  EXPECT_EQ(wake_at(Duration()), "2025-03-01T12:00:05.999999999Z");
  // Nanoseconds carry into the seconds.
  EXPECT_EQ(wake_at(Duration(1, 500'000'000)), "2025-03-01T12:00:07.499999999Z");
  EXPECT_EQ(wake_at(Duration::from_secs(10), near_end), UtcInstant::max().rfc3339_z());
  // Past the last instant the sum saturates there; only a duration beyond
  // the limit is refused.
  EXPECT_EQ(wake_at(Duration(10, 1), near_end), UtcInstant::max().rfc3339_z());
  EXPECT_EQ(wake_at(control_flow::kMaxWakeDelay), UtcInstant::max().rfc3339_z());
  // 9'223'372'036'854'775.807 s is the largest signed 64-bit count of milliseconds; one nanosecond
  // past it is refused.
  EXPECT_EQ(wake_at(Duration(9'223'372'036'854'775, 807'000'001)), kTooLong);
  EXPECT_EQ(wake_at(Duration::max()), kTooLong);
}

TEST(WakeTimeTest, SignalTimeouts) {
  EXPECT_EQ(control_flow::compute_signal_timeout(std::nullopt), std::nullopt);
  EXPECT_EQ(control_flow::compute_signal_timeout(Duration::from_secs(30), kNow),
            UtcInstant::from_unix(1740830435, 999'999'999));
  EXPECT_EQ(control_flow::compute_signal_timeout(Duration::from_secs(10'000'000'000'000), kNow),
            UtcInstant::max());
  // Too long to time out at all.
  EXPECT_EQ(control_flow::compute_signal_timeout(Duration::max(), kNow), std::nullopt);
}

// The interval is half the time left, clamped to between 1 ms and 1 s and truncated: 1'500'000'000
// ns gives 750 ms, 2'000'003 ns gives 1'000'001 ns, 3'000'000'001 ns is capped at 1 s, and zero or
// a passed deadline gives 1 ms.
TEST(DeadlineCheckIntervalTest, HalfTheTimeLeftWithinOneMillisecondAndOneSecond) {
  struct Case {
    std::int64_t left_ns;  // deadline minus now
    Duration interval;
  };
  const Case cases[] = {
      {10'000'000'000, Duration::from_secs(1)},
      {3'000'000'001, Duration::from_secs(1)},
      {1'500'000'000, Duration::from_millis(750)},
      {1'000'000'001, Duration(0, 500'000'000)},
      {3'000'000, Duration(0, 1'500'000)},
      {2'000'003, Duration(0, 1'000'001)},
      {2'000'001, Duration::from_millis(1)},
      {1'000'000, Duration::from_millis(1)},
      {0, Duration::from_millis(1)},
      {-5'000'000'000, Duration::from_millis(1)},
  };
  for (const auto& c : cases) {
    // Built by adding or subtracting depending on the sign, since Duration::from_nanos is given
    // the magnitude.
    const UtcInstant deadline = c.left_ns >= 0 ? kNow.saturating_add(Duration::from_nanos(c.left_ns))
                                               : kNow.saturating_sub(Duration::from_nanos(-c.left_ns));
    EXPECT_EQ(helpers::deadline_check_interval(TaskDeadline{TaskId::from("t"), deadline, 0}, kNow), c.interval)
        << c.left_ns << " ns left";
  }
}

// Each branch holds its own node and then "tail", so a node id alone is shared with no branch's
// record.
W::Fork three_branches() {
  W::Fork f;
  f.id = "a||b||c";
  for (const char* id : {"a", "b", "c"}) f.branches.emplace_back(tasks({id, "tail"}));
  return f;
}

TEST(ForkBranchCacheTest, OnlyBranchRecordsCountAndAllOrNoneAreReused) {
  // A branch's record id is the fork id, "::branch::" and the branch id.
  EXPECT_EQ(branch_record_id("a||b||c", "b"), TaskId::from("a||b||c::branch::b"));
  auto snapshot = WorkflowSnapshot::with_initial_input("i-1", DefinitionHash{}, bytes("in"));
  const W::Fork f = three_branches();
  // Results of a branch's own nodes, its first one included, do not finish it.
  for (const char* id : {"a", "b", "c", "tail"}) snapshot.mark_task_completed(TaskId::from(id), bytes(id));
  EXPECT_EQ(graph::collect_cached_branches(f, snapshot), std::nullopt);
  // Only the middle branch: the first missing one ends the search.
  graph::record_branch_result(f, *f.branches[1], bytes("B"), snapshot, UtcInstant::now());
  EXPECT_EQ(graph::collect_cached_branches(f, snapshot), std::nullopt);

  // Recorded out of order, yet collected below in branch order.
  graph::record_branch_result(f, *f.branches[2], bytes("C"), snapshot, UtcInstant::now());
  graph::record_branch_result(f, *f.branches[0], bytes("A"), snapshot, UtcInstant::now());
  auto cached = graph::collect_cached_branches(f, snapshot);
  ASSERT_TRUE(cached);
  std::vector<std::string> seen;
  for (const auto& r : *cached) seen.push_back(r.branch_id + "=" + text_of(r.output));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=A", "b=B", "c=C"}));
  EXPECT_EQ(text_of(*snapshot.get_task_result_bytes(TaskId::from("a"))), "a") << "the first node keeps its own result";

  // A fork without branches has all of its zero branches cached: an empty list, not nullopt.
  auto none = graph::collect_cached_branches(W::Fork{}, snapshot);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ForkBranchCacheTest, CompletedBranchMapKeepsTheLaterOfRepeatedIds) {
  // Entries are taken in order, so a repeated id ends up with the later result.
  const auto map = graph::build_completed_branches({{"a", bytes("first")}, {"b", bytes("B")}, {"a", bytes("second")}});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.at("a"), (TaskResult{TaskId::from("a"), bytes("second")}));
  EXPECT_EQ(map.at("b"), (TaskResult{TaskId::from("b"), bytes("B")}));
}

}  // namespace
}  // namespace tamzel::runtime::testing
