/*
 * Exercises WorkflowSnapshot through the alternatives its state variant takes: results are
 * recorded and removed while InProgress, pause and unpause move a run aside and back, and cancel,
 * complete and fail end it. Most tests start from fresh() or busy(), make one or more calls, and
 * then check the state alternative, the stamped updated_at, the retry, deadline and loop
 * bookkeeping, and the outputs_outside_results map. Times are built from kT0 and at(), so expected
 * instants can be written exactly. updated_at is compared in whole seconds, while the fields
 * inside a state keep the full instant.
 */
#include "core/model/snapshot.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "core/model/current_task.hpp"
#include "tests/snapshot/fixtures.hpp"

namespace tamzel {
namespace {

using namespace tamzel::testing;
using P = ExecutionPosition;
using S = WorkflowSnapshotState;

WorkflowSnapshot fresh(std::optional<SharedBytes> input = std::nullopt) {
  // Every snapshot in these tests has the instance id "inst-1", the definition kDef and the
  // creation time kT0, so created_at is the same in each test.
  return WorkflowSnapshot::with_initial_input("inst-1", kDef, std::move(input), kT0);
}

// An in-progress snapshot at task c with results for a and b, a deadline,
// a retry record and a loop counter.
WorkflowSnapshot busy() {
  auto s = fresh(b("in"));
  s.mark_task_completed(tid('a'), b("A"), kT0);
  s.mark_task_completed(tid('b'), b("B"), kT0);
  s.update_position(P::AtTask{tid('c')}, kT0);
  s.set_task_deadline(tid('c'), Duration(5, 0), kT0);
  s.record_retry(tid('c'), RetryPolicy{3, Duration(1, 0), 2.0f, std::nullopt}, "boom", "w1", kT0);
  s.set_loop_iteration(tid('f'), 2, kT0);
  return s;
}

std::int64_t millis_between(UtcInstant from, UtcInstant to) {
  // duration_since is always called with the later instant first, and the sign is added back by
  // hand. A retry that falls due before now, as happens with a negative multiplier, therefore
  // reads as a negative number of milliseconds.
  return to >= from ? static_cast<std::int64_t>(to.duration_since(from).as_millis())
                    : -static_cast<std::int64_t>(from.duration_since(to).as_millis());
}

TEST(Snapshot, FreshSnapshotStandsAtNotStarted) {
  const auto s = fresh(b("x"));
  // created_at is kept in whole seconds. A new snapshot has not been changed since it was made, so
  // updated_at equals it.
  EXPECT_EQ(s.created_at, 1'700'000'000u);
  EXPECT_EQ(s.updated_at, s.created_at);
  const auto* ip = s.state.get_if<S::InProgress>();
  ASSERT_NE(ip, nullptr);
  EXPECT_TRUE(ip->position.is<P::NotStarted>());
  EXPECT_TRUE(ip->completed_tasks.empty());
  EXPECT_FALSE(ip->last_completed_task_id.has_value());
  EXPECT_FALSE(s.get_last_task_output().has_value());
  // position_kind gives the position's alternative as a string, and gives nothing when the state
  // holds no position.
  EXPECT_EQ(s.position_kind(), "NotStarted");
  EXPECT_FALSE(s.last_output_pending);
  EXPECT_FALSE(s.trace_parent.has_value());
  EXPECT_TRUE(bytes_equal(*s.initial_input, b("x")));
}

TEST(Snapshot, RecordingAResultSharesItsBytesAndMarksThemPending) {
  auto s = fresh();
  const SharedBytes first = b("one");
  const SharedBytes second = b("two");
  // Recording the same task a second time replaces its entry, so one result remains and updated_at
  // takes the second call's time.
  s.mark_task_completed(tid('a'), first, at(1));
  s.mark_task_completed(tid('a'), second, at(2));

  const auto* ip = s.state.get_if<S::InProgress>();
  ASSERT_EQ(ip->completed_tasks.size(), 1u);
  EXPECT_EQ(ip->last_completed_task_id, tid('a'));
  EXPECT_TRUE(s.last_output_pending);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(at(2).unix_secs()));
  // The same buffer, not a copy of it.
  EXPECT_EQ(s.get_last_task_output()->get(), second.get());
  // The result-bytes accessor also returns the shared buffer. A task that was never recorded
  // yields nullptr, not an empty result.
  EXPECT_EQ(s.get_task_result_bytes(tid('a'))->get(), second.get());
  EXPECT_EQ(s.get_task_result(tid('a'))->task_id, tid('a'));
  EXPECT_EQ(s.get_task_result(tid('b')), nullptr);

  // A copy shares the outputs and keeps the fields outside the JSON form.
  s.trace_parent = "00-x";
  const auto copy = s;
  EXPECT_EQ(copy, s);
  EXPECT_EQ(copy.get_last_task_output()->get(), second.get());
  EXPECT_TRUE(copy.last_output_pending);
  EXPECT_EQ(copy.trace_parent, "00-x");
}

TEST(Snapshot, RemovingAResultStampsEvenWhenNothingWasThere) {
  auto s = fresh();
  s.mark_task_completed(tid('a'), b("A"), kT0);
  // Removing a task that has no result still stamps updated_at with the call's time, at(7) here.
  s.remove_task_result(tid('e'), at(7));
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(at(7).unix_secs()));
  s.remove_task_result(tid('a'), at(8));
  // The last completed id still names the removed task; its output is gone.
  EXPECT_EQ(s.state.get_if<S::InProgress>()->last_completed_task_id, tid('a'));
  EXPECT_FALSE(s.get_last_task_output().has_value());
}

TEST(Snapshot, OperationsOutsideTheirStatesChangeNothing) {
  // Every start state is built from busy(), so the operations below meet a snapshot that has
  // results, a deadline, a retry record and a loop counter.
  auto completed = busy();
  completed.mark_completed(b("done"), kT0);
  auto failed = busy();
  failed.mark_failed("err", kT0);
  auto paused = busy();
  paused.mark_paused(PauseRequest::make("r", "u", kT0), kT0);
  auto cancelled = busy();
  cancelled.mark_cancelled("r", "u", std::nullopt, kT0);
  const auto in_progress = busy();

  using Op = std::function<void(WorkflowSnapshot&)>;
  const Op record_result = [](WorkflowSnapshot& s) { s.mark_task_completed(tid('e'), b("E"), at(99)); };
  const Op move = [](WorkflowSnapshot& s) { s.update_position(P::AtTask{tid('e')}, at(99)); };
  const Op remove = [](WorkflowSnapshot& s) { s.remove_task_result(tid('a'), at(99)); };
  const Op pause = [](WorkflowSnapshot& s) {
    s.mark_paused(PauseRequest::make("again", std::nullopt, at(99)), at(99));
  };
  const Op unpause = [](WorkflowSnapshot& s) { s.mark_unpaused(at(99)); };
  const Op hydrate = [](WorkflowSnapshot& s) { s.hydrate_task_outputs({{tid('a'), b("new")}}); };

  // Each start state is paired only with the operations it must ignore. A paused run leaves out
  // unpause and hydrate, a cancelled run leaves out hydrate, and an in-progress run is checked
  // only against unpause.
  const std::pair<const WorkflowSnapshot*, std::vector<Op>> cases[] = {
      {&completed, {record_result, move, remove, pause, unpause, hydrate}},
      {&failed, {record_result, move, remove, pause, unpause, hydrate}},
      {&paused, {record_result, move, remove, pause}},
      {&cancelled, {record_result, move, remove, pause, unpause}},
      {&in_progress, {unpause}},
  };
  for (const auto& [start, ops] : cases) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
      // Each operation runs on its own copy, so one operation's effect cannot carry into the next
      // check. The failure message names the state and the operation's index.
      auto s = *start;
      ops[i](s);
      EXPECT_EQ(s, *start) << start->state.name() << " op " << i;
    }
  }
}

TEST(Snapshot, PauseMovesTheRunAsideAndUnpauseBringsItBack) {
  auto s = busy();
  const auto before = s.state.get_if<S::InProgress>()->completed_tasks;
  // The request is made at at(-100), but the call passes at(10, 5). paused_at must take the call's
  // time.
  s.mark_paused(PauseRequest::make("maintenance", "ops", at(-100)), at(10, 5));

  const auto* p = s.state.get_if<S::Paused>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->reason, "maintenance");
  EXPECT_EQ(p->paused_by, "ops");
  EXPECT_EQ(p->paused_at, at(10, 5));  // the call's time, not the request's
  EXPECT_EQ(p->completed_tasks, before);
  EXPECT_EQ(p->position, P(P::AtTask{tid('c')}));
  EXPECT_EQ(p->last_completed_task_id, tid('b'));
  // Pausing drops the task deadline, and unpausing does not bring it back. Retry records and loop
  // counters stay.
  EXPECT_FALSE(s.task_deadline.has_value());
  // updated_at keeps only whole seconds, so a call at at(10, 5) stamps the value of at(10).
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(at(10).unix_secs()));
  EXPECT_EQ(s.state.pause_details(), std::pair(std::optional<std::string>("maintenance"),
                                               std::optional<std::string>("ops")));

  s.mark_unpaused(at(20));
  const auto* ip = s.state.get_if<S::InProgress>();
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->completed_tasks, before);
  EXPECT_EQ(ip->position, P(P::AtTask{tid('c')}));
  EXPECT_EQ(ip->last_completed_task_id, tid('b'));
  EXPECT_FALSE(s.task_deadline.has_value());
  // Retry and loop bookkeeping survive the pause.
  EXPECT_EQ(s.task_retries.size(), 1u);
  EXPECT_EQ(s.loop_iterations.at(tid('f')), 2u);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(at(20).unix_secs()));
}

TEST(Snapshot, CancelKeepsResultsOnlyFromAnInProgressState) {
  auto running = busy();
  const auto results = running.state.get_if<S::InProgress>()->completed_tasks;
  // Cancelling from InProgress carries the completed results into Cancelled and records the
  // interrupted task that the caller passes.
  running.mark_cancelled("stop", "ops", tid('c'), at(3, 7));
  const auto* c = running.state.get_if<S::Cancelled>();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->completed_tasks, results);
  EXPECT_EQ(c->cancelled_at, at(3, 7));
  EXPECT_EQ(c->interrupted_at_task, tid('c'));
  // Only the deadline is dropped. The retry record for c and the loop counter for f remain after
  // the cancel.
  EXPECT_FALSE(running.task_deadline.has_value());
  EXPECT_EQ(running.task_retries.size(), 1u);
  EXPECT_EQ(running.loop_iterations.size(), 1u);
  // A cancelled snapshot still answers for its carried-over results.
  EXPECT_TRUE(bytes_equal(*running.get_task_result_bytes(tid('a')), b("A")));
  EXPECT_EQ(running.state.cancellation_details(),
            std::pair(std::optional<std::string>("stop"), std::optional<std::string>("ops")));

  auto paused = busy();
  paused.mark_paused(PauseRequest::make(std::nullopt, std::nullopt, kT0), kT0);
  // Cancelling from Paused keeps no results, even though the paused state held them.
  paused.mark_cancelled(std::nullopt, std::nullopt, std::nullopt, at(4));
  EXPECT_TRUE(paused.state.get_if<S::Cancelled>()->completed_tasks.empty());
}

TEST(Snapshot, FinishingClearsTheBookkeeping) {
  // Completing and failing share one loop because both must clear the same bookkeeping and drop
  // the results.
  for (const bool completes : {true, false}) {
    auto s = busy();
    if (completes) {
      s.mark_completed(b("out"), at(50));
    } else {
      s.mark_failed("ValueError: x", at(50));
    }
    EXPECT_FALSE(s.task_deadline.has_value());
    EXPECT_TRUE(s.task_retries.empty());
    EXPECT_TRUE(s.loop_iterations.empty());
    EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(at(50).unix_secs()));
    // Finished states keep no results.
    EXPECT_EQ(s.get_task_result(tid('a')), nullptr);
    // Finished states hold no position, so both the position kind and the wake time are empty.
    EXPECT_FALSE(s.position_kind().has_value());
    EXPECT_FALSE(s.delay_wake_at().has_value());
  }
  // A finished snapshot can be finished again: keeping it finished is the
  // callers' business.
  auto s = busy();
  s.mark_failed("first", kT0);
  s.mark_completed(b("second"), kT0);
  EXPECT_TRUE(s.state.is<S::Completed>());
}

TEST(Snapshot, RetryDelaysGrowByTheMultiplierInWholeMilliseconds) {
  struct Case {
    Duration initial;
    float multiplier;
    std::vector<std::int64_t> delays_ms;
  };
  // The delay for attempt n is the initial delay in whole ms times multiplier^(n-1), truncated to
  // whole ms. For example, 500 ms with multiplier 3 gives 500, 1500 and 4500, and multiplier 0
  // gives 500 and then 0.
  const Case cases[] = {
      {Duration(0, 500'000'000), 3.0f, {500, 1500, 4500}},
      {Duration(0, 500'000'000), 0.0f, {500, 0, 0}},
      {Duration(1, 0), 2.0f, {1000, 2000, 4000, 8000}},
      {Duration(0, 1'999'999), 1.5f, {1, 1, 2}},  // the initial delay counts in whole ms
      {Duration(0, 100'000'000), 1.1f, {100, 110, 121}},  // f32 power: 1.21000004 * 100 = 121.000004
      {Duration(1, 0), -2.0f, {1000, -2000, 4000}},  // a negative wait is due at once
  };
  for (const auto& c : cases) {
    auto s = fresh();
    const RetryPolicy policy{5, c.initial, c.multiplier, std::nullopt};
    for (std::size_t i = 0; i < c.delays_ms.size(); ++i) {
      // Each attempt passes its own now, 100 s apart. This shows the delay is measured from the
      // call's time, not from the previous retry time.
      const UtcInstant now = at(static_cast<std::int64_t>(i) * 100);
      const UtcInstant next = s.record_retry(tid('a'), policy, "e", std::nullopt, now);
      EXPECT_EQ(millis_between(now, next), c.delays_ms[i]) << c.multiplier << " attempt " << i + 1;
      // attempts counts the calls made for the task, and next_retry_at stores the instant that
      // record_retry returned.
      EXPECT_EQ(s.get_retry_state(tid('a'))->attempts, i + 1);
      EXPECT_EQ(s.get_retry_state(tid('a'))->next_retry_at, next);
      EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(now.unix_secs()));
    }
  }
}

TEST(Snapshot, RetryRecordTakesTheLatestPolicyErrorAndWorker) {
  auto s = fresh();
  s.record_retry(tid('a'), RetryPolicy{1, Duration(1, 0), 2.0f, std::nullopt}, "first", "worker-1", kT0);
  EXPECT_TRUE(s.has_failed_on_worker(tid('a'), "worker-1"));
  // has_failed_on_worker compares the whole worker id. A prefix of it does not match, and neither
  // does the same worker for another task.
  EXPECT_FALSE(s.has_failed_on_worker(tid('a'), "worker-"));
  EXPECT_FALSE(s.has_failed_on_worker(tid('b'), "worker-1"));

  const RetryPolicy later{9, Duration(0, 10'000'000), 1.0f, Duration(60, 0)};
  // The second record takes the latest policy and error. Because it names no worker, it clears the
  // last failed worker, so worker-1 no longer matches.
  s.record_retry(tid('a'), later, "second", std::nullopt, kT0);
  const auto* r = s.get_retry_state(tid('a'));
  EXPECT_EQ(r->attempts, 2u);
  EXPECT_EQ(r->policy, later);
  EXPECT_EQ(r->last_error, "second");
  EXPECT_FALSE(r->last_failed_worker.has_value());
  EXPECT_FALSE(s.has_failed_on_worker(tid('a'), "worker-1"));

  const auto stamped = s.updated_at;
  // Clearing a retry record does not stamp updated_at.
  s.clear_retry_state(tid('a'));
  EXPECT_EQ(s.get_retry_state(tid('a')), nullptr);
  EXPECT_EQ(s.updated_at, stamped);
}

TEST(Snapshot, RetryTimesSaturateInsteadOfOverflowing) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    RetryPolicy policy;
    std::uint32_t failures;
    UtcInstant expected;
  };
  // Waits too large for an instant saturate to UtcInstant::max. A -inf multiplier on the second
  // failure drives the time down to UtcInstant::min instead of wrapping.
  const Case cases[] = {
      {{1, Duration::max(), 1.0f, std::nullopt}, 1, UtcInstant::max()},
      {{1, Duration(1, 0), 2.0f, std::nullopt}, 100, UtcInstant::max()},  // 2^99 s
      {{1, Duration(1, 0), inf, std::nullopt}, 2, UtcInstant::max()},
      {{1, Duration(1, 0), -inf, std::nullopt}, 2, UtcInstant::min()},
      {{1, Duration(1, 0), nan, std::nullopt}, 1, at(1)},  // the first wait is the initial delay
      {{1, Duration(1, 0), nan, std::nullopt}, 2, kT0},   // NaN counts as no wait
      {{1, Duration(0, 0), inf, std::nullopt}, 2, kT0},   // inf * 0 is NaN
  };
  for (const auto& c : cases) {
    auto s = fresh();
    UtcInstant next;
    // Every failure is recorded at kT0, so each expected instant is kT0 plus only the last
    // computed wait.
    for (std::uint32_t i = 0; i < c.failures; ++i) next = s.record_retry(tid('a'), c.policy, "e", std::nullopt, kT0);
    EXPECT_EQ(next, c.expected) << c.policy.backoff_multiplier << " x" << c.failures;
  }
}

TEST(Snapshot, DeadlinesCountWholeMillisecondsAndSaturate) {
  auto s = fresh();
  // The deadline keeps the exact 1.500999999 s offset, but the stored timeout is truncated to 1500
  // ms. Setting a deadline does not stamp updated_at.
  s.set_task_deadline(tid('a'), Duration(1, 500'999'999), kT0);
  EXPECT_EQ(s.task_deadline, (TaskDeadline{tid('a'), at(1, 500'999'999), 1500}));
  EXPECT_EQ(s.updated_at, s.created_at);

  // A refresh recomputes the deadline from the stored milliseconds. So at(60) plus 1500 ms gives
  // at(61, 500'000'000), and the truncated 999'999 ns do not come back.
  s.refresh_task_deadline(at(60));
  EXPECT_EQ(s.task_deadline, (TaskDeadline{tid('a'), at(61, 500'000'000), 1500}));

  s.set_task_deadline(tid('b'), Duration::max(), kT0);
  // Duration::max is stored as UINT64_MAX ms with a max deadline. A later refresh from at(1) stays
  // at max.
  EXPECT_EQ(s.task_deadline, (TaskDeadline{tid('b'), UtcInstant::max(), UINT64_MAX}));
  s.refresh_task_deadline(at(1));
  EXPECT_EQ(s.task_deadline->deadline, UtcInstant::max());

  // Adding a finite timeout to UtcInstant::max also saturates instead of overflowing.
  s.set_task_deadline(tid('c'), Duration(UINT64_MAX / 1000, 0), UtcInstant::max());
  EXPECT_EQ(s.task_deadline->deadline, UtcInstant::max());

  auto none = fresh();
  // With no deadline set, a refresh does nothing.
  none.refresh_task_deadline(at(5));
  EXPECT_FALSE(none.task_deadline.has_value());
}

TEST(Snapshot, HydrationFillsOnlyExistingEntries) {
  auto s = busy();
  s.mark_cancelled(std::nullopt, std::nullopt, std::nullopt, kT0);
  const auto stamped = s.updated_at;
  // Hydration replaces the bytes only of tasks that already have a result. a gets its full output,
  // b keeps its own, e adds no entry, and updated_at is not stamped.
  s.hydrate_task_outputs({{tid('a'), b("full A")}, {tid('e'), b("stray")}});
  EXPECT_TRUE(bytes_equal(*s.get_task_result_bytes(tid('a')), b("full A")));
  EXPECT_TRUE(bytes_equal(*s.get_task_result_bytes(tid('b')), b("B")));
  EXPECT_EQ(s.get_task_result(tid('e')), nullptr);
  EXPECT_EQ(s.state.get_if<S::Cancelled>()->completed_tasks.size(), 2u);
  EXPECT_EQ(s.updated_at, stamped);
}

// What the store holds beyond the results map follows every change of the
// map: a removed result and a map the state drops leave their outputs'
// sizes there, a result recorded again takes its task's place, and a read
// puts back what has an entry and keeps the size of the rest.
TEST(Snapshot, OutputsOutsideTheResultsMapFollowEveryChangeOfIt) {
  using Sizes = TaskIdMap<std::size_t>;
  const auto pause = PauseRequest::make("r", "u", kT0);
  const Sizes both{{tid('a'), 1}, {tid('b'), 1}};
  struct Case {
    const char* name;
    std::function<void(WorkflowSnapshot&)> change;
    Sizes outside;
  };
  // The sizes match the byte lengths of the outputs: "A" and "B" are 1, "DD" is 2, "stray" is 5
  // and "full A" is 6. A loop body recorded and removed three times leaves a single entry for d.
  // Cancelling from InProgress leaves nothing outside because the results move into Cancelled,
  // while cancelling from Paused leaves both.
  const Case cases[] = {
      {"removed", [](WorkflowSnapshot& s) { s.remove_task_result(tid('a'), kT0); }, {{tid('a'), 1}}},
      {"removed, then recorded again",
       [](WorkflowSnapshot& s) {
         s.remove_task_result(tid('a'), kT0);
         s.mark_task_completed(tid('a'), b("AAA"), kT0);
       },
       {}},
      {"a loop body's, iteration after iteration",
       [](WorkflowSnapshot& s) {
         for (int i = 0; i < 3; ++i) {
           s.mark_task_completed(tid('d'), b("DD"), kT0);
           s.remove_task_result(tid('d'), kT0);
         }
       },
       {{tid('d'), 2}}},
      {"never recorded, removed", [](WorkflowSnapshot& s) { s.remove_task_result(tid('e'), kT0); }, {}},
      {"completed", [](WorkflowSnapshot& s) { s.mark_completed(b("done"), kT0); }, both},
      {"failed", [](WorkflowSnapshot& s) { s.mark_failed("err", kT0); }, both},
      {"cancelled in progress", [](WorkflowSnapshot& s) { s.mark_cancelled("r", "u", std::nullopt, kT0); }, {}},
      {"cancelled when paused",
       [&](WorkflowSnapshot& s) {
         s.mark_paused(pause, kT0);
         s.mark_cancelled("r", "u", std::nullopt, kT0);
       },
       both},
      {"read back",
       [](WorkflowSnapshot& s) { s.hydrate_task_outputs({{tid('a'), b("full A")}, {tid('e'), b("stray")}}); },
       {{tid('e'), 5}}},
      {"read back when finished",
       [](WorkflowSnapshot& s) {
         // After completion the results map no longer holds a. Hydration then records a's new size
         // of 6 next to b's 1 and the stray e's 5.
         s.mark_completed(b("done"), kT0);
         s.hydrate_task_outputs({{tid('a'), b("full A")}, {tid('e'), b("stray")}});
       },
       {{tid('a'), 6}, {tid('b'), 1}, {tid('e'), 5}}},
  };
  for (const Case& c : cases) {
    // Each case starts from busy(), whose results map holds a and b with one-byte outputs.
    auto s = busy();
    c.change(s);
    EXPECT_EQ(s.outputs_outside_results, c.outside) << c.name;
  }
}

TEST(Snapshot, WakeTimeAndPositionKindFollowTheState) {
  struct Case {
    const char* name;
    WorkflowSnapshotState state;
    std::optional<UtcInstant> wake_at;
    std::optional<std::string_view> kind;
    std::optional<TaskId> current_task;  // the task the position stands at
  };
  // A fork, a delay and a signal with a timeout report their instant as the wake time, while a
  // signal without a timeout and a loop report none. A paused run keeps its position kind but
  // reports no wake time. Only AtTask and AtJoin name a current task.
  const Case cases[] = {
      {"task", S::InProgress{P::AtTask{tid('a')}, {}, {}}, std::nullopt, "AtTask", tid('a')},
      {"fork", S::InProgress{P::AtFork{tid('a'), {}, at(1)}, {}, {}}, at(1), "AtFork", std::nullopt},
      // Stored at its join, a run stands at the join's task.
      {"join", S::InProgress{P::AtJoin{tid('a'), {}}, {}, {}}, std::nullopt, "AtJoin", tid('a')},
      {"delay", S::InProgress{P::AtDelay{tid('a'), kT0, at(2), tid('b')}, {}, {}}, at(2), "AtDelay", std::nullopt},
      {"signal with timeout", S::InProgress{P::AtSignal{tid('a'), "s", at(3), {}}, {}, {}}, at(3), "AtSignal",
       std::nullopt},
      {"signal", S::InProgress{P::AtSignal{tid('a'), "s", {}, {}}, {}, {}}, std::nullopt, "AtSignal", std::nullopt},
      {"loop", S::InProgress{P::InLoop{tid('a'), 1, tid('b')}, {}, {}}, std::nullopt, "InLoop", std::nullopt},
      {"paused at delay", S::Paused{{}, {}, kT0, {}, P::AtDelay{tid('a'), kT0, at(2), {}}, {}}, std::nullopt,
       "AtDelay", std::nullopt},
      {"paused at join", S::Paused{{}, {}, kT0, {}, P::AtJoin{tid('a'), {}}, {}}, std::nullopt, "AtJoin", tid('a')},
      {"cancelled", S::Cancelled{{}, {}, kT0, {}, {}}, std::nullopt, std::nullopt, std::nullopt},
      {"failed", S::Failed{"x"}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = fresh();
    // The state is assigned directly, so each position can be checked without driving the snapshot
    // through transitions.
    s.state = c.state;
    EXPECT_EQ(s.delay_wake_at(), c.wake_at) << c.name;
    EXPECT_EQ(s.position_kind(), c.kind) << c.name;
    // state.position() is null for states that hold no position, such as Cancelled and Failed
    // here, so the current task is compared as empty for them.
    const ExecutionPosition* position = s.state.position();
    EXPECT_EQ(position ? current_task(*position) : std::nullopt, c.current_task) << c.name;
  }
}

TEST(Snapshot, HintsAndLoopCountersReplaceWhatWasThere) {
  auto s = fresh();
  // A hint replaces priority and tags as a whole. The second hint has no priority and no tags, so
  // it clears both. Hints do not stamp updated_at.
  s.set_task_hint(TaskHint{tid('a'), 1, {"gpu", "eu"}});
  EXPECT_EQ(s.task_priority, 1);
  EXPECT_EQ(s.task_tags, (std::vector<std::string>{"gpu", "eu"}));
  s.set_task_hint(TaskHint{tid('b'), std::nullopt, {}});
  EXPECT_FALSE(s.task_priority.has_value());
  EXPECT_TRUE(s.task_tags.empty());
  EXPECT_EQ(s.updated_at, s.created_at);

  // A task's loop counter is overwritten, not added to, and each call stamps updated_at.
  s.set_loop_iteration(tid('f'), 1, at(5));
  s.set_loop_iteration(tid('f'), 4, at(6));
  EXPECT_EQ(s.loop_iterations.size(), 1u);
  EXPECT_EQ(s.loop_iterations.at(tid('f')), 4u);
  EXPECT_EQ(s.updated_at, static_cast<std::uint64_t>(at(6).unix_secs()));
}

}  // namespace
}  // namespace tamzel
