// What decides a write on an instance is read once the instance's row lock
// is held. A statement that waits for the row sees the row's newest
// version but every other table as it stood when it began, so a request,
// an event or a blob committed while it waited would be invisible to it.
// Each case here holds the instance's row in the test's own session, queues
// two store calls behind it in a known order, and lets go.
#include <gtest/gtest.h>

#include <functional>

#include "postgres/wakeup/payload.hpp"
#include "tests/postgres/store_fixture.hpp"

namespace tamzel::testing {
namespace {

using persistence::ClaimAfterSave;
using persistence::ClaimFence;
using persistence::ClaimHolder;
using persistence::SettledSave;
using postgres::Params;
using S = WorkflowSnapshotState;

// A started settle reads its outputs when it runs, after the call that
// started it: they must outlive that call, as no temporary does.
const std::vector<TaskResult> kNoOutputs;

class PgLockOrder : public PgStoreTest {
 protected:
  // The test's session holds the instance's row, as a slow writer would.
  void hold_row(const std::string& id) {
    sql("BEGIN");
    sql("SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = $1 FOR UPDATE", Params(id));
  }
  void let_go() { sql("COMMIT"); }

  // Runs `first` and then `second`, each queued behind the row the test
  // holds, in that order, and lets go.
  template <class A, class B>
  std::pair<A, B> queued(const std::string& id, std::function<Async<A>()> first, std::function<Async<B>()> second) {
    hold_row(id);
    auto a = start(first());
    until_waiting_at_locks(1);
    auto b = start(second());
    until_waiting_at_locks(2);
    let_go();
    A done_a = std::move(finished(a));
    B done_b = std::move(finished(b));
    return {std::move(done_a), std::move(done_b)};
  }

  // An instance at task b (a done), whose task w1 has claimed; the fence of
  // that claim knows the stored version or not.
  ClaimFence claimed_at_b(const std::string& id, bool version_known) {
    WorkflowSnapshot seen = at_task(id, "a");
    seen.mark_task_completed(tid("a"), b("A"));
    seen.update_position(ExecutionPosition::AtTask{tid("b")});
    save(seen);
    auto held = ok(run(store().claim_and_load(id, tid("b"), "w1", Duration::from_secs(60))));
    EXPECT_TRUE(held);
    return ClaimFence::over("w1", tid("b"), held->incarnation, held->snapshot,
                            version_known ? held->version : std::nullopt);
  }
  std::int64_t claims(const std::string& id) {
    return sql_int("SELECT count(*) FROM tamzel_workflow_claims WHERE instance_id = $1", Params(id));
  }
};

// A pause or cancel committed while a worker's settle waited for the row is
// seen by that settle: one that moves the instance on says a request may
// wait, so its worker applies it right after the task; one that would finish
// the instance leaves it in progress at its last task, result recorded, for
// the request. Before, the settle answered from what it saw as it began.
TEST_F(PgLockOrder, ARequestCommittedWhileASettleWaitedForTheRowIsSeenByIt) {
  enum class Settle { MovesOn, FinishesInOneStatement, FinishesInTwoWrites };
  const Settle settles[] = {Settle::MovesOn, Settle::FinishesInOneStatement, Settle::FinishesInTwoWrites};
  int n = 0;
  for (const SignalKind kind : {SignalKind::Cancel, SignalKind::Pause}) {
    for (const Settle settle : settles) {
      const std::string id = "settle" + std::to_string(n++);
      SCOPED_TRACE(id + (kind == SignalKind::Cancel ? " cancel" : " pause"));
      ClaimFence fence = claimed_at_b(id, settle != Settle::FinishesInTwoWrites);
      WorkflowSnapshot last = ok(run(store().load_snapshot(id)));
      last.mark_task_completed(tid("b"), b("B"));
      WorkflowSnapshot finished = last;
      finished.mark_completed(b("B"));
      if (settle == Settle::MovesOn) last.update_position(ExecutionPosition::AtTask{tid("c")});

      auto [stored, saved] = queued<persistence::StoreStatus, StoreResult<SettledSave>>(
          id, [&] { return store().store_signal(id, kind, request("asked")); },
          [&]() -> Async<StoreResult<SettledSave>> {
            if (settle == Settle::MovesOn) return store().settle_claimed_snapshot(last, fence, kNoOutputs, ClaimAfterSave::Release);
            return store().settle_finishing_snapshot(last, finished, fence, kNoOutputs);
          });
      ok(std::move(stored));
      const SettledSave answer = ok(std::move(saved));
      EXPECT_TRUE(answer.written);
      EXPECT_TRUE(answer.requests_may_wait);
      EXPECT_EQ(answer.held_for_request, settle != Settle::MovesOn);
      const WorkflowSnapshot after = ok(run(store().load_snapshot(id)));
      ASSERT_TRUE(after.state.is<S::InProgress>()) << after.state.name();
      EXPECT_EQ(text(after.get_task_result_bytes(tid("b"))), "B");
      EXPECT_EQ(claims(id), 0) << "the claim ends with the settle";

      // Its worker, asking right after, applies it.
      EXPECT_EQ(ok(run(store().apply_requests_unless_claimed(id, std::nullopt, ClaimHolder{"w1", tid("b"), fence.incarnation}))),
                std::optional(kind));
      EXPECT_EQ(ok(run(store().load_snapshot(id))).state.name(), kind == SignalKind::Cancel ? "Cancelled" : "Paused");
      EXPECT_FALSE(ok(run(store().get_signal(id, kind))).has_value());
    }
  }
}

// A claim that waited for the row behind a request's commit says that a
// request may wait, so the worker applies it before running the task.
TEST_F(PgLockOrder, AClaimQueuedBehindARequestSeesIt) {
  save(at_task("i1", "a"));
  auto [stored, claimed] = queued<persistence::StoreStatus, StoreResult<std::optional<persistence::ClaimedState>>>(
      "i1", [&] { return store().store_signal("i1", SignalKind::Pause, request("asked")); },
      [&] { return store().claim_and_load("i1", tid("a"), "w1", Duration::from_secs(60)); });
  ok(std::move(stored));
  const auto held = ok(std::move(claimed));
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->requests_may_wait);
}

// A request stored right behind a settle, committed after it, still sends
// the workers to look (the settle said, truly, that none waited): it reads
// the version it announces once it holds the row, where it read the history
// as it stood before the settle and announced nothing.
TEST_F(PgLockOrder, ARequestStoredRightBehindASettleSendsTheWorkersToLook) {
  ClaimFence fence = claimed_at_b("i1", true);
  WorkflowSnapshot moved = ok(run(store().load_snapshot("i1")));
  moved.mark_task_completed(tid("b"), b("B"));
  moved.update_position(ExecutionPosition::AtTask{tid("c")});
  listen_for_notifications(postgres::wakeup::kTaskDueChannel);
  auto [saved, stored] = queued<StoreResult<SettledSave>, persistence::StoreStatus>(
      "i1", [&] { return store().settle_claimed_snapshot(moved, fence, kNoOutputs, ClaimAfterSave::Release); },
      [&] { return store().store_signal("i1", SignalKind::Cancel, request("asked")); });
  EXPECT_FALSE(ok(std::move(saved)).requests_may_wait);
  ok(std::move(stored));
  const std::vector<std::string> heard = received_payloads(1);
  ASSERT_EQ(heard.size(), 1u);
  auto hint = postgres::wakeup::decode_task_due_payload(heard[0]);
  ASSERT_TRUE(hint.ok()) << hint.error();
  EXPECT_EQ(hint->instance_id, "i1");
}

// An event for the wait a worker's settle parks the instance at, buffered
// while the task ran: whichever of the two gets the row first, the wait
// ends with it, and nothing stays buffered.
TEST_F(PgLockOrder, AnEventAndTheSettleIntoItsWaitMeetWhicheverComesFirst) {
  int n = 0;
  for (const bool event_first : {true, false}) {
    for (const std::optional<UtcInstant> timeout : {std::optional<UtcInstant>(), std::optional(at(3600))}) {
      const std::string id = "wait" + std::to_string(n++);
      SCOPED_TRACE(id + (event_first ? ", event first" : ", settle first") + (timeout ? ", timeout" : ""));
      ClaimFence fence = claimed_at_b(id, true);
      WorkflowSnapshot parked = ok(run(store().load_snapshot(id)));
      parked.mark_task_completed(tid("b"), b("B"));
      parked.update_position(ExecutionPosition::AtSignal{tid("s"), "go", timeout, tid("c")});
      auto send = [&] { return store().send_event(id, "go", b("payload")); };
      auto settle = [&] { return store().settle_claimed_snapshot(parked, fence, kNoOutputs, ClaimAfterSave::Release); };
      if (event_first) {
        auto [sent, saved] = queued<persistence::StoreStatus, StoreResult<SettledSave>>(id, send, settle);
        ok(std::move(sent));
        EXPECT_TRUE(ok(std::move(saved)).took_event);
      } else {
        auto [saved, sent] = queued<StoreResult<SettledSave>, persistence::StoreStatus>(id, settle, send);
        EXPECT_FALSE(ok(std::move(saved)).took_event);
        ok(std::move(sent));
      }
      const WorkflowSnapshot after = ok(run(store().load_snapshot(id)));
      EXPECT_EQ(after.state.get_if<S::InProgress>()->position, ExecutionPosition(ExecutionPosition::AtTask{tid("c")}));
      EXPECT_EQ(text(after.get_task_result_bytes(tid("s"))), "payload");
      EXPECT_EQ(text(ok(run(store().load_task_result(id, tid("b"))))), "B");
      EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_events WHERE instance_id = $1", Params(id)), 0);
    }
  }
}

// The durable engine's park at a signal wait, queued behind an event sent
// for that wait just before: the event was buffered while the instance was
// still at its task, and the park takes it instead of resting beside it.
TEST_F(PgLockOrder, AParkQueuedBehindAnEventForItsWaitTakesIt) {
  WorkflowSnapshot walked = at_task("i1", "a");
  save(walked);
  walked.mark_task_completed(tid("a"), b("A"));
  WorkflowSnapshot parked = walked;
  parked.update_position(ExecutionPosition::AtSignal{tid("s"), "go", std::nullopt, tid("b")});
  const persistence::SignalStore::EventRecorder record = [&](const SharedBytes& payload) -> const WorkflowSnapshot& {
    walked.mark_task_completed(tid("s"), payload);
    walked.update_position(ExecutionPosition::AtTask{tid("b")});
    return walked;
  };
  auto [sent, park] = queued<persistence::StoreStatus, StoreResult<persistence::SignalStore::WaitPark>>(
      "i1", [&] { return store().send_event("i1", "go", b("early")); },
      [&] { return store().park_at_wait(parked, "go", record); });
  ok(std::move(sent));
  EXPECT_EQ(text(ok(std::move(park)).taken), "early");
  EXPECT_EQ(ok(run(store().load_snapshot("i1"))).state.get_if<S::InProgress>()->position,
            ExecutionPosition(ExecutionPosition::AtTask{tid("b")}));
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_events"), 0);
}

}  // namespace
}  // namespace tamzel::testing
