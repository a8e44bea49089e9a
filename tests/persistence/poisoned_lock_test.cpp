// A lock whose writer failed midway stays unusable: every later use reports
// the lock error instead of trusting a half-changed map.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "tests/persistence/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using persistence::Guarded;
using Access = persistence::InMemoryBackendTestAccess;
using Map = Access::Map;

// The exact text that each poisoned read, write or store operation below must report, compared
// whole.
const char* const kLockError = "Backend error: Lock error: poisoned lock: another task failed inside";

// The reader is unwound by an exception and the writer finishes normally, so neither may poison;
// poisoning is then forced through the test access.
TEST(GuardedValue, OnlyAWriterUnwoundByAnExceptionPoisons) {
  Guarded<int> value;
  try {
    auto reader = value.read();
    // The read guard is still alive when this throws, so its destructor runs during unwinding.
    throw std::runtime_error("reader failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  {
    auto writer = value.write();
    ASSERT_TRUE(writer);
    **writer = 7;
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(**value.read(), 7);

  // Once the value is poisoned, both read and write return the lock error instead of the value.
  Access::poison(value);
  EXPECT_TRUE(value.poisoned());
  EXPECT_EQ(error_text(value.read()), kLockError);
  EXPECT_EQ(error_text(value.write()), kLockError);
}

TEST(GuardedValue, WriterTakenDuringUnwindingDoesNotPoisonWhenItFinishes) {
  // A guard created and released inside a destructor that runs while an
  // exception is already in flight did not fail itself.
  Guarded<int> value;
  // Its destructor takes and releases a write guard while the exception below is in flight; that
  // guard ends normally, so it must not count as failed.
  struct WritesOnUnwind {
    Guarded<int>& target;
    ~WritesOnUnwind() {
      auto writer = target.write();
      **writer = 1;
    }
  };
  try {
    WritesOnUnwind w{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.poisoned());
  EXPECT_EQ(**value.read(), 1);
}

// Each case poisons one map and runs an operation that reaches it; the result must be the lock
// error, not success or a value.
TEST(InMemoryPoisonedLocks, OperationsOnAPoisonedMapReportTheLockError) {
  using Op = std::function<std::string(InMemoryBackend&)>;
  struct Case {
    const char* name;
    Map poisoned;
    Op op;
  };
  const std::vector<std::string> no_tags;
  const Case cases[] = {
      {"load_snapshot", Map::Snapshots, [](auto& st) { return error_text(st.load_snapshot_now("i1")); }},
      {"save_snapshot", Map::Snapshots, [](auto& st) { return error_text(st.save_snapshot_now(at_task("i1", "a"))); }},
      {"store_signal", Map::Snapshots,
       [](auto& st) { return error_text(st.store_signal_now("i1", SignalKind::Pause, request("r"))); }},
      {"saving a completion sets outputs aside", Map::TaskResults,
       [](auto& st) { return error_text(st.save_snapshot_now(in_state("i1", "Completed"))); }},
      {"get_signal", Map::Signals, [](auto& st) { return error_text(st.get_signal_now("i1", SignalKind::Pause)); }},
      {"check_and_pause", Map::Signals, [](auto& st) { return error_text(st.check_and_pause_now("i1")); }},
      {"send_event", Map::Events, [](auto& st) { return error_text(st.send_event_now("i1", "n", b("x"))); }},
      {"consume_event", Map::Events, [](auto& st) { return error_text(st.consume_event_now("i1", "n")); }},
      {"claim_task", Map::Claims,
       [](auto& st) { return error_text(st.claim_task_now("i1", tid("a"), "w", std::nullopt, kT0)); }},
      {"search: leases", Map::Claims,
       [&](auto& st) { return error_text(st.find_available_tasks_now("w", 1, Duration{}, no_tags, kT0)); }},
      {"search: scan", Map::Events,
       [&](auto& st) { return error_text(st.find_available_tasks_now("w", 1, Duration{}, no_tags, kT0)); }},
      {"search: completing an instance sets outputs aside", Map::TaskResults,
       [&](auto& st) {
         auto s = in_state("i1", "InProgress");
         s.update_position(ExecutionPosition::AtDelay{tid("d"), kT0, kT0, std::nullopt}, kT0);
         // This in-progress save must still succeed with the results map poisoned; only the search
         // that follows, which finishes the instance parked at a delay due at kT0, must fail.
         ok(st.save_snapshot_now(s));
         return error_text(st.find_available_tasks_now("w", 1, Duration{}, no_tags, kT0));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh store with i1 saved before poisoning, so the operation finds an
    // instance and only the poisoned map can make it fail.
    InMemoryBackend store;
    ok(store.save_snapshot_now(in_state("i1", "InProgress")));
    Access::poison(store, c.poisoned);
    EXPECT_EQ(c.op(store), kLockError);
  }
}

TEST(InMemoryPoisonedLocks, DeleteStillSucceedsWhenOnlyTheSetAsideOutputsAreUnreachable) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(in_state("i1", "InProgress")));
  // Saving Completed after InProgress sets the outputs aside, so the output read below goes to the
  // poisoned map.
  ok(store.save_snapshot_now(in_state("i1", "Completed")));
  Access::poison(store, Map::TaskResults);
  EXPECT_EQ(error_text(store.load_task_result_now("i1", tid("a"))), kLockError);
  // Deletion must still go through with only that map poisoned, leaving the instance not found.
  ok(store.delete_snapshot_now("i1"));
  EXPECT_EQ(error_text(store.load_snapshot_now("i1")), "Snapshot not found: i1");
}

}  // namespace
}  // namespace tamzel::testing
