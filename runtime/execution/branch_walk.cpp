#include <optional>
#include <string>
#include <utility>

#include "core/base/try.hpp"
#include "core/graph/waits.hpp"
#include "core/log/log.hpp"
#include "runtime/execution/checkpointing_loop.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/execution/fork_step.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/execution/task_step.hpp"
#include "runtime/serialization/json.hpp"

namespace tamzel::runtime::fork {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::fork";

using W = WorkflowContinuation;

// One branch walk: the chain it starts with and every chain nested in it,
// all on the branch's one copy.
class BranchWalk final : public loop_runner::LoopBodyRunner {
 public:
  BranchWalk(BranchCopy& branch, const WalkEnv& env) : branch_(branch), env_(env) {}

  Async<WalkOutput> walk(const WorkflowContinuation& start, SharedBytes input) {
    return walk_chain<Async>(*this, &start, or_empty(std::move(input)));
  }

  // A loop body met here. Its results are stored before the loop checkpoints
  // its progress by saving the copy whole.
  Async<WalkOutput> run(const WorkflowContinuation& body, SharedBytes input) override {
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await walk(body, std::move(input)));
    TAMZEL_CO_TRY(co_await store_recorded());
    co_return output;
  }

  void record(TaskId id, SharedBytes output) { branch_.record(id, std::move(output), env_.clock.now()); }
  Async<WalkStatus> store_recorded() { return branch_.store(env_.writes); }
  // Saves the copy whole, as a loop's checkpoint does: what it recorded is
  // stored first, so the copy holds all the store holds of the instance.
  Async<WalkStatus> save_copy() {
    TAMZEL_CO_TRY(co_await store_recorded());
    co_return co_await save_checkpoint(env_.writes, copy());
  }

  WorkflowSnapshot& copy() { return branch_.snapshot; }
  const WalkEnv& env() const { return env_; }

  const TaskResult* stored(const std::string& id) const {
    return branch_.snapshot.get_task_result(TaskId::from(id));
  }

  Async<StepResult> on_task(const W::Task& task, SharedBytes input);

  Async<StepResult> on_delay(const W::Delay& delay, SharedBytes input) {
    const TaskId id = TaskId::from(delay.id);
    if (const TaskResult* done = copy().get_task_result(id)) {
      TZ_EVENT(log::Level::Debug, kTarget, "delay already completed in branch, skipping", {"delay_id", delay.id});
      co_return WalkStep{done->output, delay.next.get()};
    }
    const UtcInstant now = env_.clock.now();
    TAMZEL_CO_TRY_ASSIGN(const UtcInstant wake_at, control_flow::compute_wake_at(delay.duration, now));
    control_flow::ParkReason park = control_flow::DelayPark{id, wake_at, std::nullopt, std::move(input)};
    RuntimeError parked = co_await control_flow::save_branch_park_checkpoint(std::move(park), branch_, env_.writes, now);
    co_return Err(std::move(parked));
  }

  Async<StepResult> on_signal(const W::AwaitSignal& wait, SharedBytes) {
    const TaskId id = TaskId::from(wait.signal_id);
    if (const TaskResult* done = graph::received_signal(wait, copy())) {
      TZ_EVENT(log::Level::Debug, kTarget, "signal already consumed in branch, skipping",
               {"signal_id", wait.signal_id}, {"signal_name", wait.signal_name});
      co_return WalkStep{done->output, wait.next.get()};
    }
    const UtcInstant now = env_.clock.now();
    control_flow::SignalPark park{id, wait.signal_name, control_flow::compute_signal_timeout(wait.timeout, now),
                                  std::nullopt};
    RuntimeError parked = co_await control_flow::save_branch_park_checkpoint(std::move(park), branch_, env_.writes, now);
    co_return Err(std::move(parked));
  }

  Async<StepResult> on_branch(const W::Branch& branch, SharedBytes input) {
    const TaskId id = TaskId::from(branch.id);
    if (const TaskResult* done = copy().get_task_result(id)) co_return WalkStep{done->output, branch.next.get()};
    TAMZEL_CO_TRY(co_await store_recorded());
    const std::string key_fn = branch.id + "::key_fn";
    executors::TaskOutcome key = co_await env_.executor(key_fn, input);
    if (!key) co_return Err(RuntimeError::from(std::move(key).error()));
    TAMZEL_CO_TRY_ASSIGN(helpers::ChosenBranch chosen,
                         helpers::resolve_branch(branch.id, *or_empty(std::move(key).value()), branch.branches,
                                                 branch.default_chain.get()));
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await walk(*chosen.chain, std::move(input)));
    SharedBytes envelope = serialization::JsonCodec::encode_branch_envelope(chosen.key, *output);
    record(id, envelope);
    co_return WalkStep{std::move(envelope), branch.next.get()};
  }

  // The loop's checkpoints save the copy whole: it holds every result the
  // store holds of the instance, and whatever this walk recorded is stored
  // before each of them (run above, and before every body that runs).
  Async<StepResult> on_loop(const W::Loop& loop, SharedBytes input) {
    if (const TaskResult* done = stored(loop.id)) co_return WalkStep{done->output, loop.next.get()};
    loop_runner::CheckpointingLoopHooks hooks(copy(), env_.writes, env_.clock, loop, /*moves_position=*/false);
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await loop_runner::run_loop_async(loop, hooks, std::move(input), *this));
    co_return WalkStep{std::move(output), loop.next.get()};
  }

  Async<StepResult> on_child(const W::ChildWorkflow& child, SharedBytes input) {
    const TaskId id = TaskId::from(child.id);
    if (const TaskResult* done = copy().get_task_result(id)) co_return WalkStep{done->output, child.next.get()};
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await walk(*child.child, std::move(input)));
    record(id, output);
    co_return WalkStep{std::move(output), child.next.get()};
  }

  // A fork inside a branch keeps nothing of its own: each of its branches is
  // walked in turn (passing whatever its nodes stored) and their outputs go
  // to the join, or the last one ends this walk.
  Async<StepResult> on_fork(const W::Fork& fork, SharedBytes input) {
    std::vector<graph::BranchOutput> results;
    results.reserve(fork.branches.size());
    for (const SharedNode& branch : fork.branches) {
      TAMZEL_CO_TRY_ASSIGN(SharedBytes output, co_await walk(*branch, input));
      results.push_back({branch->id(), std::move(output)});
    }
    TAMZEL_CO_TRY_ASSIGN(graph::JoinStep join, graph::resolve_join(fork.join_task.get(), results));
    co_return WalkStep{std::move(join.value), join.join};
  }

 private:
  BranchCopy& branch_;
  const WalkEnv& env_;
};

// A task inside a branch: retried by the same rules as on the main path,
// each retry saved with the copy, so that however often the run stops and
// resumes, the failures it counted stay counted. The body is never cut off
// at its deadline; a result, output or failure, that arrives at or after it
// counts as a timeout, as on the main path. The deadline is set afresh by
// each attempt and never stored.
class BranchAttempt final : public helpers::TaskAttempt {
 public:
  BranchAttempt(BranchWalk& walk, const W::Task& task, TaskId id, const SharedBytes& input)
      : walk_(walk), task_(task), id_(id), input_(input) {}

  Async<WalkOutput> run() override {
    WorkflowSnapshot& copy = walk_.copy();
    Clock& clock = walk_.env().clock;
    if (const TaskResult* done = copy.get_task_result(id_)) co_return done->output;
    TAMZEL_CO_TRY(co_await walk_.store_recorded());
    if (task_.timeout) copy.set_task_deadline(id_, *task_.timeout, clock.now());
    executors::TaskOutcome outcome = co_await walk_.env().executor(task_.id, input_);
    const std::optional<TaskDeadline> deadline = std::exchange(copy.task_deadline, std::nullopt);
    // Only the deadline this attempt set counts. The copy is loaded from the
    // store and may still hold a deadline some other task left there (a run
    // that stopped mid-task); a task without a timeout cannot time out.
    if (task_.timeout && helpers::deadline_passed(deadline, clock.now())) {
      co_return Err(helpers::task_timed_out(*deadline));
    }
    if (!outcome) co_return Err(RuntimeError::from(std::move(outcome).error()));
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output,
                         helpers::storable_output(walk_.env().store, copy, id_, task_.id, std::move(outcome).value(),
                                                  copies_of(walk_.env().index, id_)));
    walk_.record(id_, output);
    co_return output;
  }
  Async<WalkStatus> save_retry() override { return walk_.save_copy(); }
  Async<WalkStatus> before_next_attempt() override { co_return WalkStatus(); }

 private:
  BranchWalk& walk_;
  const W::Task& task_;
  const TaskId id_;
  const SharedBytes& input_;
};

Async<StepResult> BranchWalk::on_task(const W::Task& task, SharedBytes input) {
  const TaskId id = TaskId::from(task.id);
  if (const TaskResult* done = copy().get_task_result(id)) co_return WalkStep{done->output, task.next.get()};
  BranchAttempt attempt(*this, task, id, input);
  TAMZEL_CO_TRY_ASSIGN(SharedBytes output,
                       co_await helpers::retry_with_checkpoint(copy(), task, id, env_.clock, attempt));
  co_return WalkStep{std::move(output), task.next.get()};
}

}  // namespace

Async<WalkOutput> execute_branch_with_checkpointing(const WorkflowContinuation& sub, SharedBytes input,
                                                    BranchCopy& branch, const WalkEnv& env) {
  BranchWalk walk(branch, env);
  WalkOutput walked = co_await walk.walk(sub, std::move(input));
  // What the walk finished before it failed stays stored. The failure is
  // what the walk answers, whatever becomes of this write.
  if (!walked) (void)co_await branch.store(env.writes);
  co_return walked;
}

}  // namespace tamzel::runtime::fork
