// The worker over the PostgreSQL store, through the backend choice as the
// Python layer builds it: polls, claims with a lease, heartbeats, retries and
// request checks against the real tables.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "persistence/backend_kind.hpp"
#include "runtime/worker/body_thread.hpp"
#include "tests/postgres/store_fixture.hpp"
#include "tests/worker/worker_fixtures.hpp"

namespace tamzel::runtime::testing {
namespace {

using persistence::SignalKind;
using tamzel::testing::store_log;

class PgWorkerTest : public tamzel::testing::PgStoreTest {
 protected:
  // A store of the worker's own, as each worker thread connects one.
  std::shared_ptr<persistence::Store> worker_store() {
    auto connected = std::make_shared<postgres::PostgresBackend>(connect());
    return std::make_shared<persistence::BackendKind>(persistence::BackendKind::postgres(connected));
  }

  void submit(const ExternalWorkflow& wf, const std::string& id, std::string_view input) {
    auto prepared = run(lifecycle::prepare_run(store(), id, kDefinition, wf.continuation->first_task_hint(),
                                               ConflictPolicy::Fail, bytes(input)));
    ASSERT_TRUE(prepared.ok()) << prepared.error().message();
  }

  WorkflowSnapshot stored(const std::string& id) { return run(store().load_snapshot(id)).value(); }

  // Drives the runtime (the worker included) until the instance's stored
  // state satisfies `done`.
  void drive_until(const std::string& id, const std::function<bool(const WorkflowSnapshot&)>& done) {
    const bool reached = run([](PgWorkerTest* self, std::string id,
                                std::function<bool(const WorkflowSnapshot&)> done) -> Async<bool> {
      for (int i = 0; i < 4000; ++i) {
        auto loaded = co_await self->store().load_snapshot(id);
        if (loaded && done(*loaded)) co_return true;
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      co_return false;
    }(this, id, done));
    ASSERT_TRUE(reached) << "the instance never got there";
  }

  WorkerHandle start(std::shared_ptr<const ExternalWorkflow> wf, executors::TaskExecutor executor,
                     Duration lease = Duration::from_secs(300)) {
    PooledWorker worker("w1", worker_store(), lease, {});
    return std::move(worker).spawn_with_executor(rt_.context().get_executor(), Duration::from_millis(2),
                                                 {{kDefinition, std::move(wf)}}, std::move(executor));
  }
};

TEST_F(PgWorkerTest, RunsAChainWithARetryToCompletion) {
  AsyncScript script;
  script.script("a", {[] { return fail("flaky"); }, [] { return ok("A"); }});
  auto wf = external(task("a", task("b"), retries(1, Duration::from_millis(1))));
  submit(*wf, "i1", "in");
  WorkerHandle handle = start(wf, script.executor());

  drive_until("i1", [](const WorkflowSnapshot& s) { return s.state.is<WorkflowSnapshotState::Completed>(); });
  handle.shutdown();
  EXPECT_TRUE(run(handle.join()).ok());
  EXPECT_EQ(text_of(stored("i1").state.get_if<WorkflowSnapshotState::Completed>()->final_output), "A>b");
  EXPECT_EQ(script.task_ids(), (std::vector<std::string>{"a", "a", "b"}));
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims"), 0) << "every claim is released";
}

TEST_F(PgWorkerTest, ACancelRequestStoredBeforeTheClaimIsApplied) {
  AsyncScript script;
  auto wf = external(tasks({"a", "b"}));
  submit(*wf, "i1", "in");
  auto requested = run(store().store_signal("i1", SignalKind::Cancel, {"stop", "ops", UtcInstant::now()}));
  ASSERT_TRUE(requested.ok());
  // The poll leaves an instance with a pending request alone; the claim's
  // check is what applies it, so offer the task directly.
  PooledWorker worker("w1", worker_store(), Duration::from_secs(300), {});
  WorkflowSnapshot snapshot = stored("i1");
  persistence::AvailableTask task{std::make_shared<const std::string>("i1"), tid("a"), kDefinition, bytes("in"),
                                  std::nullopt, std::make_shared<const WorkflowSnapshot>(snapshot), nullptr};
  executors::TaskExecutor executor = script.executor();
  auto status = run(worker.execute_external_task(*wf, kDefinition, executor, task));
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->status, WorkflowStatus(WorkflowStatus::Cancelled{"stop", "ops"}));
  EXPECT_TRUE(script.calls.empty());
  EXPECT_TRUE(stored("i1").state.is<WorkflowSnapshotState::Cancelled>());
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims"), 0);
}

TEST_F(PgWorkerTest, TakingOverALapsedClaimIsLoggedWithItsInstanceNodeAndFormerHolder) {
  store_log().clear();
  AsyncScript script;
  auto wf = external(task("a"));
  // Leases that ran out, as time would end them: in the claims table and in
  // the row's mark alike.
  for (const auto& [id, holder] : {std::pair{"polled", "crashed"}, std::pair{"offered", "stalled"}}) {
    submit(*wf, id, "in");
    ASSERT_TRUE(run(store().claim_task(id, tid("a"), holder, Duration::from_secs(30))).value().has_value());
    sql_int("WITH c AS (UPDATE tamzel_workflow_claims SET expires_at = now() - interval '1 second' "
            "WHERE instance_id = $1 RETURNING 1), s AS (UPDATE tamzel_workflow_snapshots "
            "SET claimed_until = now() - interval '1 second' WHERE instance_id = $1 RETURNING 1) SELECT 1::bigint",
            postgres::Params(std::string(id)));
  }
  // A task offered without a claim is claimed on its own (as a hinted one is).
  PooledWorker worker("w1", worker_store(), Duration::from_secs(300), {});
  persistence::AvailableTask task{std::make_shared<const std::string>("offered"), tid("a"), kDefinition, bytes("in"),
                                  std::nullopt, std::make_shared<const WorkflowSnapshot>(stored("offered")), nullptr};
  executors::TaskExecutor executor = script.executor();
  auto status = run(worker.execute_external_task(*wf, kDefinition, executor, task));
  ASSERT_TRUE(status.ok()) << status.error().message();
  // The other is claimed by the worker's own poll.
  WorkerHandle handle = start(wf, script.executor());
  drive_until("polled", [](const WorkflowSnapshot& s) { return s.state.is<WorkflowSnapshotState::Completed>(); });
  handle.shutdown();
  EXPECT_TRUE(run(handle.join()).ok());

  std::vector<std::vector<std::string>> taken;
  for (const auto& e : store_log().events("took over a lapsed claim")) {
    EXPECT_EQ(e.level, log::Level::Info);
    EXPECT_EQ(e.target, "tamzel_runtime::worker");
    taken.push_back(e.fields);
  }
  const std::string a = "task_id=" + tid("a").to_hex();
  EXPECT_EQ(taken, (std::vector<std::vector<std::string>>{
                       {"worker_id=w1", "instance_id=offered", "node_id=a", a, "previous_worker=stalled"},
                       {"worker_id=w1", "instance_id=polled", "node_id=a", a, "previous_worker=crashed"},
                   }));
}

TEST_F(PgWorkerTest, TheHeartbeatExtendsTheStoredLeaseWhileABodyRuns) {
  auto thread = std::make_shared<worker::BodyThread>("test-body", worker::new_worker_mark());
  Gate gate;
  executors::TaskExecutor executor = worker::run_on_body_thread(thread, [&](std::string_view, SharedBytes) -> TaskOutcome {
    gate.pass();
    return bytes("done");
  });
  auto wf = external(task("a"));
  submit(*wf, "i1", "in");
  WorkerHandle handle = start(wf, executor, Duration::from_millis(40));

  // Every query drives the runtime, and the worker with it.
  auto lease_end = [&] { return sql_text("SELECT max(expires_at)::text FROM tamzel_workflow_claims"); };
  auto wait_for = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 100000 && !done(); ++i) {
    }
    return done();
  };
  std::optional<std::string> claimed_until;
  // Once the body is inside (the body thread may start late on a busy
  // machine), the stored lease end is read; each extension then adds the
  // whole lease to it while the body still runs.
  ASSERT_TRUE(wait_for([&] { return (claimed_until = lease_end()).has_value() && gate.waiting() == 1; }))
      << "never claimed and entered";
  EXPECT_TRUE(wait_for([&] { return lease_end() != claimed_until; })) << "never extended";
  EXPECT_EQ(gate.waiting(), 1) << "all along the body was running";
  gate.open();
  drive_until("i1", [](const WorkflowSnapshot& s) { return s.state.is<WorkflowSnapshotState::Completed>(); });
  handle.shutdown();
  EXPECT_TRUE(run(handle.join()).ok());
  EXPECT_EQ(sql_int("SELECT count(*) FROM tamzel_workflow_claims"), 0);
}

// Work stored after a starting worker's first look but before its wake-up
// listener has subscribed is announced to nobody. The worker looks again
// once the listener has subscribed, so the task starts then, not at a tick
// an hour away. The database refuses new sessions meanwhile, which keeps
// the listener from subscribing while the pools' open sessions go on.
TEST_F(PgWorkerTest, WorkStoredBeforeTheListenerSubscribedIsFoundOnceItHas) {
  AsyncScript script;
  auto wf = external(task("a"));
  PooledWorker worker("w1", worker_store(), Duration::from_secs(300), {});
  bool looked = false;
  worker.on_first_look = [&] { looked = true; };
  allow_connections(false);
  WorkerHandle handle = std::move(worker).spawn_with_executor(
      rt_.context().get_executor(), Duration::from_secs(3600), {{kDefinition, wf}}, script.executor());
  ASSERT_TRUE(settle_until([&] { return looked; })) << "the first look was never made";

  submit(*wf, "i1", "in");
  settle();
  EXPECT_TRUE(script.calls.empty()) << "nothing announced the task to the worker";
  allow_connections(true);
  drive_until("i1", [](const WorkflowSnapshot& s) { return s.state.is<WorkflowSnapshotState::Completed>(); });
  handle.shutdown();
  EXPECT_TRUE(run(handle.join()).ok());
  EXPECT_EQ(script.task_ids(), (std::vector<std::string>{"a"}));
}

}  // namespace
}  // namespace tamzel::runtime::testing
