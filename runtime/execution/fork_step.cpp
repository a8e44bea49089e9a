/*
 * Runs a fork of the durable walk in three stages. First the branches run one by one on copies of
 * the snapshot. Then the fork either parks at the latest branch wake time or saves a join
 * position. Then it takes the join step. execute_fork_step drives this:
 * execute_fork_branches_sequential fills a ForkRun, and settle_fork_outcome uses its wake_at to
 * choose between park_at_fork and save_join_position. Each branch's copy replaces the walk's
 * snapshot once it is stored, so later branches and the final save see earlier records.
 */
#include "runtime/execution/fork_step.hpp"

#include <algorithm>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "runtime/execution/guards.hpp"

namespace tamzel::runtime::fork {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::fork";

}  // namespace

Async<Result<ForkRun, RuntimeError>> execute_fork_branches_sequential(const SharedBytes& input,
                                                                      const WorkflowContinuation::Fork& fork,
                                                                      WorkflowSnapshot& snapshot,
                                                                      const WalkEnv& env) {
  TZ_EVENT(log::Level::Debug, kTarget, "executing fork branches sequentially");
  ForkRun run;
  for (const SharedNode& branch : fork.branches) {
    // A branch finished in an earlier run contributes its stored output and is not walked again.
    if (const TaskResult* stored = graph::finished_branch_result(fork, *branch, snapshot)) {
      run.results.push_back({branch->id(), stored->output});
      run.finished.push_back(branch.get());
      continue;
    }
    // Each copy starts from the walk's snapshot as it stands now, including the records of earlier
    // branches.
    BranchCopy copy(snapshot);
    WalkOutput walked = co_await execute_branch_with_checkpointing(*branch, input, copy, env);
    if (walked) {
      SharedBytes output = std::move(walked).value();
      // The record goes with what the walk left to store: a branch of one
      // task is one write.
      copy.record(branch_record_id(fork.id, branch->id()), output, env.clock.now());
      // The store must succeed before the copy is adopted; if it fails, the walk's snapshot keeps
      // its earlier state.
      TAMZEL_CO_TRY(co_await copy.store(env.writes));
      snapshot = std::move(copy.snapshot);
      run.results.push_back({branch->id(), std::move(output)});
      run.finished.push_back(branch.get());
      continue;
    }
    const auto* parked = delay_park(walked.error());
    // Any stop other than a delay park, a signal wait included, returns at once, and the copy is
    // dropped without being adopted.
    if (!parked) co_return Err(std::move(walked).error());
    // For example, branches parked until t+5s and t+20s leave wake_at at t+20s.
    run.wake_at = run.wake_at ? std::max(*run.wake_at, parked->wake_at) : parked->wake_at;
    snapshot = std::move(copy.snapshot);  // its park stored everything it recorded
  }
  co_return run;
}

Async<RuntimeError> park_at_fork(const ForkRun& run, const WorkflowContinuation::Fork& fork,
                                 WorkflowSnapshot& snapshot, const WalkEnv& env) {
  // Dereferences run.wake_at, so it must be set; settle_fork_outcome calls this only when it is.
  snapshot.update_position(
      ExecutionPosition::AtFork{TaskId::from(fork.id), graph::build_completed_branches(run.results), *run.wake_at},
      env.clock.now());
  // A failed save answers its own error instead of WaitingUntil.
  if (auto saved = co_await save_checkpoint(env.writes, snapshot); !saved) co_return std::move(saved).error();
  co_return WorkflowError(WorkflowError::WaitingUntil{*run.wake_at});
}

Async<WalkStatus> save_join_position(const ForkRun& run, const WorkflowContinuation::Fork& fork,
                                     WorkflowSnapshot& snapshot, const WalkEnv& env) {
  // The branch walk never looks at pause or cancel requests, so they are checked here before
  // anything is recorded or saved.
  TAMZEL_CO_TRY(co_await helpers::check_guards(env.writes, snapshot.instance_id, std::nullopt));
  const UtcInstant now = env.clock.now();
  // Recorded again in branch order, so the last branch is the last completed task.
  for (std::size_t i = 0; i < run.results.size(); ++i) {
    graph::record_branch_result(fork, *run.finished[i], run.results[i].output, snapshot, now);
  }
  // Without a join the position is left unchanged, and the save stores only the branch records.
  if (fork.join_task) {
    // Stored at the join, the run stands before the join's task: its row
    // carries that task's priority and tags, as a worker's save there does.
    const TaskHint hint = graph::join_hint(fork);
    snapshot.update_position(ExecutionPosition::AtJoin{hint.id, graph::build_completed_branches(run.results)}, now);
    snapshot.set_task_hint(hint);
  }
  TAMZEL_CO_TRY(co_await save_checkpoint(env.writes, snapshot));
  co_return WalkStatus();
}

Async<Result<std::vector<graph::BranchOutput>, RuntimeError>> settle_fork_outcome(ForkRun run,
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
  // Guards come first, so a pause or cancel is applied even when every branch is already stored.
  TAMZEL_CO_TRY(co_await helpers::check_guards(env.writes, snapshot.instance_id, std::nullopt));
  std::vector<graph::BranchOutput> results;
  // When every branch has already finished, for example on a resume after the join position was
  // saved, nothing runs or is saved again.
  if (auto cached = graph::collect_cached_branches(fork, snapshot)) {
    results = std::move(*cached);
  } else {
    log::Span span = TZ_SPAN(log::Level::Info, kTarget, "fork", {"branch_count", fork.branches.size()});
    TAMZEL_CO_TRY_ASSIGN(ForkRun run, co_await in_span(std::move(span), execute_fork_branches_sequential(
                                                                     input, fork, snapshot, env)));
    TAMZEL_CO_TRY_ASSIGN(results, co_await settle_fork_outcome(std::move(run), fork, snapshot, env));
  }
  // Without a join, join.join is null and the walk ends with the last branch's output.
  TAMZEL_CO_TRY_ASSIGN(graph::JoinStep join, graph::resolve_join(fork.join_task.get(), results));
  co_return WalkStep{std::move(join.value), join.join};
}

}  // namespace tamzel::runtime::fork
