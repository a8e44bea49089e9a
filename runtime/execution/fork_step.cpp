#include "runtime/execution/fork_step.hpp"

#include <algorithm>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "runtime/execution/guards.hpp"

namespace tamzel::runtime::fork {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::fork";

// Stores a finished branch's record, as record_branch_result records it in
// a snapshot.
Async<WalkStatus> store_branch_result(const WorkflowContinuation::Fork& fork, const WorkflowContinuation& branch,
                                      const SharedBytes& output, std::string_view instance_id,
                                      persistence::SnapshotStore& store) {
  TAMZEL_CO_TRY(co_await store.save_task_result(instance_id, branch_record_id(fork.id, branch.id()), output));
  co_return WalkStatus();
}

}  // namespace

Async<WalkStatus> take_in_stored_results(WorkflowSnapshot& snapshot, persistence::SnapshotStore& store) {
  TAMZEL_CO_TRY_ASSIGN(snapshot, co_await store.load_snapshot(snapshot.instance_id));
  co_return WalkStatus();
}

Async<Result<ForkRun, RuntimeError>> execute_fork_branches_sequential(const SharedBytes& input,
                                                                      const WorkflowContinuation::Fork& fork,
                                                                      WorkflowSnapshot& snapshot,
                                                                      const WalkEnv& env) {
  TZ_EVENT(log::Level::Debug, kTarget, "executing fork branches sequentially");
  ForkRun run;
  for (const SharedNode& branch : fork.branches) {
    if (const TaskResult* stored = finished_branch_result(fork, *branch, snapshot)) {
      run.results.push_back({branch->id(), stored->output});
      run.finished.push_back(branch.get());
      continue;
    }
    WalkOutput walked = co_await execute_branch_with_checkpointing(*branch, input, snapshot.instance_id, env);
    if (walked) {
      SharedBytes output = std::move(walked).value();
      record_branch_result(fork, *branch, output, snapshot, env.clock.now());
      TAMZEL_CO_TRY(co_await store_branch_result(fork, *branch, output, snapshot.instance_id, env.store));
      run.results.push_back({branch->id(), std::move(output)});
      run.finished.push_back(branch.get());
      continue;
    }
    const auto* parked = delay_park(walked.error());
    if (!parked) co_return Err(std::move(walked).error());
    run.wake_at = run.wake_at ? std::max(*run.wake_at, parked->wake_at) : parked->wake_at;
  }
  co_return run;
}

Async<RuntimeError> park_at_fork(const ForkRun& run, const WorkflowContinuation::Fork& fork,
                                 WorkflowSnapshot& snapshot, const WalkEnv& env) {
  // Every finished branch's record is stored already (when it finished, or
  // in an earlier walk); the stored snapshot holds them with everything the
  // branch walks stored.
  auto loaded = co_await env.store.load_snapshot(snapshot.instance_id);
  if (!loaded) co_return std::move(loaded).error();
  WorkflowSnapshot parked = std::move(loaded).value();
  parked.update_position(
      ExecutionPosition::AtFork{TaskId::from(fork.id), build_completed_branches(run.results), *run.wake_at},
      env.clock.now());
  if (auto saved = co_await save_checkpoint(env.store, parked); !saved) co_return std::move(saved).error();
  snapshot = std::move(parked);
  co_return WorkflowError(WorkflowError::WaitingUntil{*run.wake_at});
}

Async<WalkStatus> save_join_position(const ForkRun& run, const WorkflowContinuation::Fork& fork,
                                     WorkflowSnapshot& snapshot, const WalkEnv& env) {
  TAMZEL_CO_TRY(co_await helpers::check_guards(env.store, snapshot.instance_id, std::nullopt));
  TAMZEL_CO_TRY(co_await take_in_stored_results(snapshot, env.store));
  const UtcInstant now = env.clock.now();
  // Recorded again in branch order, so the last branch is the last completed task.
  for (std::size_t i = 0; i < run.results.size(); ++i) {
    record_branch_result(fork, *run.finished[i], run.results[i].output, snapshot, now);
  }
  if (fork.join_task) {
    snapshot.update_position(ExecutionPosition::AtJoin{TaskId::from(fork.join_task->first_task_id()),
                                                       build_completed_branches(run.results)},
                             now);
  }
  TAMZEL_CO_TRY(co_await save_checkpoint(env.store, snapshot));
  co_return WalkStatus();
}

Async<Result<std::vector<BranchOutput>, RuntimeError>> settle_fork_outcome(ForkRun run,
                                                                           const WorkflowContinuation::Fork& fork,
                                                                           WorkflowSnapshot& snapshot,
                                                                           const WalkEnv& env) {
  if (run.wake_at) {
    RuntimeError parked = co_await park_at_fork(run, fork, snapshot, env);
    co_return Err(std::move(parked));
  }
  TAMZEL_CO_TRY(co_await save_join_position(run, fork, snapshot, env));
  co_return std::move(run.results);
}

Async<StepResult> execute_fork_step(const WorkflowContinuation::Fork& fork, WorkflowSnapshot& snapshot,
                                    SharedBytes input, const WalkEnv& env) {
  TAMZEL_CO_TRY(co_await helpers::check_guards(env.store, snapshot.instance_id, std::nullopt));
  std::vector<BranchOutput> results;
  if (auto cached = collect_cached_branches(fork, snapshot)) {
    results = std::move(*cached);
  } else {
    log::Span span = TZ_SPAN(log::Level::Info, kTarget, "fork", {"branch_count", fork.branches.size()});
    TAMZEL_CO_TRY_ASSIGN(ForkRun run, co_await in_span(std::move(span), execute_fork_branches_sequential(
                                                                     input, fork, snapshot, env)));
    TAMZEL_CO_TRY_ASSIGN(results, co_await settle_fork_outcome(std::move(run), fork, snapshot, env));
  }
  TAMZEL_CO_TRY_ASSIGN(JoinStep join, resolve_join(fork.join_task.get(), results));
  co_return WalkStep{std::move(join.value), join.join};
}

}  // namespace tamzel::runtime::fork
