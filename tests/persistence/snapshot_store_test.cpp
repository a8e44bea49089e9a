// Snapshots and task outputs in the in-memory store: copies in and out,
// deletion, recorded outputs, and the outputs set aside when an instance's
// snapshot stops carrying them.
#include <gtest/gtest.h>

#include "runtime/async/block_on.hpp"
#include "tests/persistence/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using runtime::block_on;

TEST(InMemorySnapshots, SavedSnapshotLoadsBackEqualAndIsACopy) {
  InMemoryBackend store;
  auto s = in_state("i1", "InProgress");
  s.trace_parent = "00-0123456789abcdef0123456789abcdef-0123456789abcdef-01";
  ok(block_on(store.save_snapshot(s)));

  auto loaded = ok(block_on(store.load_snapshot("i1")));
  EXPECT_EQ(loaded, s);
  // Changing either side afterwards leaves the other alone.
  loaded.mark_failed("changed", kT0);
  s.mark_failed("changed too", kT0);
  EXPECT_EQ(ok(store.load_snapshot_now("i1")).state.name(), "InProgress");

  // Saving again replaces, with no check of the state change.
  ok(store.save_snapshot_now(at_task("i1", "z")));
  EXPECT_EQ(ok(store.load_snapshot_now("i1")), at_task("i1", "z"));
}

TEST(InMemorySnapshots, ACopyOfTheStoreIsTheSameStore) {
  InMemoryBackend store;
  InMemoryBackend copy = store;
  ok(copy.save_snapshot_now(at_task("i1", "a")));
  ok(copy.send_event_now("i1", "go", b("x")));
  EXPECT_TRUE(store.load_snapshot_now("i1"));
  EXPECT_EQ(text(ok(store.consume_event_now("i1", "go"))), "x");
  EXPECT_FALSE(InMemoryBackend().load_snapshot_now("i1"));
}

TEST(InMemorySnapshots, MissingInstanceIsNotFoundWithItsId) {
  InMemoryBackend store;
  const std::string expected = "Snapshot not found: nope";
  EXPECT_EQ(error_text(block_on(store.load_snapshot("nope"))), expected);
  EXPECT_EQ(error_text(block_on(store.delete_snapshot("nope"))), expected);
  EXPECT_EQ(error_text(block_on(store.save_task_result("nope", tid("a"), b("x")))), expected);
  EXPECT_EQ(error_text(block_on(store.load_task_result("nope", tid("a")))), expected);
  EXPECT_EQ(error_text(block_on(store.unpause("nope"))), expected);
  EXPECT_EQ(error_text(block_on(store.store_signal("nope", SignalKind::Pause, request("r")))), expected);
  EXPECT_EQ(store.load_snapshot_now("nope").error().kind, BackendError::Kind::NotFound);
}

TEST(InMemorySnapshots, SavedTaskResultIsRecordedOnlyWhileInProgress) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(at_task("i1", "a")));
  ok(store.save_task_result_now("i1", tid("a"), b("out"), at(5)));

  auto s = ok(store.load_snapshot_now("i1"));
  EXPECT_EQ(text(s.get_last_task_output()), "out");
  EXPECT_EQ(s.updated_at, secs_at(5));
  EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("a")))), "out");
  EXPECT_FALSE(ok(store.load_task_result_now("i1", tid("other"))));

  // A paused instance takes no new output, and the call still succeeds.
  ok(store.save_snapshot_now(in_state("i2", "Paused")));
  ok(store.save_task_result_now("i2", tid("z"), b("late")));
  EXPECT_FALSE(ok(store.load_task_result_now("i2", tid("z"))));
}

TEST(InMemorySnapshots, OutputsOfAFinishedInstanceStayReadable) {
  // Each row: the states saved in turn for one instance, and whether the
  // outputs a and b recorded before are still answered at the end.
  struct Case {
    const char* name;
    std::vector<const char*> states;
    bool readable;
  };
  const Case cases[] = {
      {"completed after in progress", {"InProgress", "Completed"}, true},
      {"failed after in progress", {"InProgress", "Failed"}, true},
      {"completed after paused", {"Paused", "Completed"}, true},
      {"failed after cancelled", {"Cancelled", "Failed"}, true},
      {"second completion keeps them", {"InProgress", "Completed", "Completed"}, true},
      {"failure after completion keeps them", {"InProgress", "Completed", "Failed"}, true},
      {"cancelled keeps its own", {"InProgress", "Cancelled"}, true},
      {"completed on first save has none", {"Completed"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InMemoryBackend store;
    for (const char* state : c.states) ok(store.save_snapshot_now(in_state("i1", state)));
    EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("a")))), c.readable ? "out-a" : "<none>");
    EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("b")))), c.readable ? "out-b" : "<none>");
    EXPECT_FALSE(ok(store.load_task_result_now("i1", tid("never-ran"))));
  }
}

TEST(InMemorySnapshots, OutputsSetAsideAreThoseOfTheLastSnapshotBeforeTheFinish) {
  InMemoryBackend store;
  auto s = in_state("i1", "InProgress");
  ok(store.save_snapshot_now(s));
  s.mark_task_completed(tid("a"), b("newer-a"), kT0);  // replaced output
  s.remove_task_result(tid("b"), kT0);
  ok(store.save_snapshot_now(s));
  s.mark_completed(b("final"), kT0);
  ok(store.save_snapshot_now(s));
  EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("a")))), "newer-a");
  EXPECT_FALSE(ok(store.load_task_result_now("i1", tid("b"))));
}

// Cancelling out of a paused state starts the cancelled state with no
// results, so saving that snapshot would otherwise make every recorded output
// unreadable, although the outputs of a completed or failed instance stay.
TEST(InMemorySnapshots, CancellingAPausedInstanceKeepsItsOutputsReadable) {
  InMemoryBackend store;
  auto s = in_state("i1", "Paused");
  ok(store.save_snapshot_now(s));
  s.mark_cancelled("stop", "ops", std::nullopt, at(3));
  ASSERT_TRUE(s.state.completed_tasks()->empty());
  ok(store.save_snapshot_now(s));

  EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("a")))), "out-a");
  EXPECT_EQ(text(ok(store.load_task_result_now("i1", tid("b")))), "out-b");
  // The stored snapshot itself is what was saved.
  EXPECT_EQ(ok(store.load_snapshot_now("i1")), s);

  // Cancelling a cancelled snapshot again empties its results the same way.
  InMemoryBackend again;
  auto c = in_state("i2", "Cancelled");
  ok(again.save_snapshot_now(c));
  c.mark_cancelled("twice", std::nullopt, std::nullopt, kT0);
  ok(again.save_snapshot_now(c));
  EXPECT_EQ(text(ok(again.load_task_result_now("i2", tid("a")))), "out-a");
}

TEST(InMemorySnapshots, DeleteRemovesEverythingOfTheInstance) {
  InMemoryBackend store;
  ok(store.save_snapshot_now(in_state("i1", "InProgress")));
  ok(store.store_signal_now("i1", SignalKind::Cancel, request("r")));
  ok(store.save_snapshot_now(in_state("i1", "Completed")));
  ok(store.send_event_now("i1", "approved", b("yes")));
  ASSERT_TRUE(ok(store.claim_task_now("i1", tid("c"), "w1", std::nullopt, kT0)));
  // Another instance whose id starts like this one's keeps its own.
  ok(store.save_snapshot_now(at_task("i1:c", "c")));
  ok(store.send_event_now("i1:c", "approved", b("other")));
  ASSERT_TRUE(ok(store.claim_task_now("i1:c", tid("c"), "w1", std::nullopt, kT0)));

  ok(block_on(store.delete_snapshot("i1")));
  EXPECT_EQ(error_text(store.load_snapshot_now("i1")), "Snapshot not found: i1");

  // A new instance under the same id meets nothing of the old one: no
  // outputs, request, event or lease.
  ok(store.save_snapshot_now(at_task("i1", "c")));
  EXPECT_FALSE(ok(store.load_task_result_now("i1", tid("a"))));
  ok(store.save_snapshot_now(in_state("i1", "Completed")));  // nothing to set aside from at_task
  EXPECT_FALSE(ok(store.load_task_result_now("i1", tid("a"))));
  EXPECT_FALSE(ok(store.get_signal_now("i1", SignalKind::Cancel)));
  EXPECT_FALSE(ok(store.consume_event_now("i1", "approved")));
  EXPECT_TRUE(ok(store.claim_task_now("i1", tid("c"), "w2", std::nullopt, kT0)));

  EXPECT_EQ(text(ok(store.consume_event_now("i1:c", "approved"))), "other");
  EXPECT_FALSE(ok(store.claim_task_now("i1:c", tid("c"), "w2", std::nullopt, kT0)));
}

}  // namespace
}  // namespace tamzel::testing
