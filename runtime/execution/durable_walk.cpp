#include <optional>
#include <string>
#include <utility>

#include "core/base/try.hpp"
#include "core/graph/waits.hpp"
#include "core/log/log.hpp"
#include "core/log/in_span.hpp"
#include "runtime/execution/checkpointing_loop.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/execution/fork_step.hpp"
#include "runtime/execution/guards.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/execution/task_step.hpp"
#include "runtime/serialization/json.hpp"

namespace tamzel::runtime::executors {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::executors";

using W = WorkflowContinuation;

// `after`: what follows the walked chain where it is nested (the node after
// a child workflow, or the loop a body belongs to); none for the whole
// definition.
Async<WalkOutput> durable_walk(const WorkflowContinuation& start, WorkflowSnapshot& snapshot, SharedBytes input,
                               const WalkEnv& env, std::optional<TaskHint> after);

// One walk over one snapshot. Loop bodies and child workflows are walked by
// nested walks on the same snapshot; fork branches and chosen chains by the
// branch walk, on copies of their own.
class DurableWalk final : public loop_runner::LoopBodyRunner {
 public:
  DurableWalk(WorkflowSnapshot& snapshot, const WalkEnv& env, std::optional<TaskHint> after)
      : s_(snapshot), env_(env), after_(std::move(after)) {}

  Async<WalkOutput> walk(const WorkflowContinuation& start, SharedBytes input) {
    TZ_EVENT(log::Level::Debug, kTarget, "executing workflow with checkpointing");
    co_return co_await walk_chain<Async>(*this, &start, or_empty(std::move(input)));
  }

  // A loop body: once it ends, the loop goes on.
  Async<WalkOutput> run(const WorkflowContinuation& body, SharedBytes input) override {
    return durable_walk(body, s_, std::move(input), env_, loop_hint_);
  }

  // Only a task right after a task step is guarded by that step's save:
  // any other node stores, waits or walks something of its own first.
  Async<StepResult> on_task(const W::Task& task, SharedBytes input) {
    const bool after_step = std::exchange(guarded_by_save_, nullptr) == &task;
    const auto guard = after_step ? helpers::GuardBefore::CheckedBySave : helpers::GuardBefore::Probe;
    // A task finished before this walk is passed without a save.
    const bool saves = s_.get_task_result(TaskId::from(task.id)) == nullptr;
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output,
                         co_await helpers::execute_task_step(task, s_, std::move(input), env_, guard));
    guarded_by_save_ = saves && task.next ? task.next->as_task() : nullptr;
    co_return WalkStep{std::move(output), task.next.get()};
  }

  Async<StepResult> on_fork(const W::Fork& fork, SharedBytes input) {
    return fork::execute_fork_step(fork, s_, std::move(input), env_);
  }

  Async<WalkStatus> guards(TaskId at) { return helpers::check_guards(env_.writes, s_.instance_id, at); }

  // The hint of what runs after a node. A park records it, and a resume
  // reads a parked node with nothing after it as the end of the workflow,
  // completing the instance there; so the last node of a nested chain (a
  // loop body, a child workflow) names what follows that chain instead.
  std::optional<TaskHint> hint_after(const OwnedNode& next) const {
    return next ? std::optional<TaskHint>(next->first_task_hint()) : after_;
  }

  Async<StepResult> on_delay(const W::Delay& delay, SharedBytes input) {
    const TaskId id = TaskId::from(delay.id);
    TAMZEL_CO_TRY(co_await guards(id));
    // Recorded when it parked: the walk passes it with the value it has now.
    if (s_.get_task_result(id)) co_return WalkStep{std::move(input), delay.next.get()};
    TAMZEL_CO_TRY_ASSIGN(const UtcInstant wake_at, control_flow::compute_wake_at(delay.duration, env_.clock.now()));
    // Arguments are built before the co_await: GCC 12 mishandles temporaries
    // that live in a co_await's full-expression.
    control_flow::DelayPark park{id, wake_at, hint_after(delay.next), std::move(input)};
    RuntimeError parked = co_await control_flow::save_park_checkpoint(std::move(park), s_, env_.writes, env_.clock);
    co_return Err(std::move(parked));
  }

  Async<StepResult> on_signal(const W::AwaitSignal& wait, SharedBytes) {
    const TaskId id = TaskId::from(wait.signal_id);
    TAMZEL_CO_TRY(co_await guards(id));
    if (const TaskResult* received = graph::received_signal(wait, s_)) {
      co_return WalkStep{received->output, wait.next.get()};
    }
    const control_flow::SignalRecorder receive = [&](WorkflowSnapshot& s, const SharedBytes& payload) {
      const UtcInstant now = env_.clock.now();
      s.mark_task_completed(id, payload, now);
      if (wait.next) {
        TaskHint hint = wait.next->first_task_hint();
        s.update_position(ExecutionPosition::AtTask{hint.id}, now);
        s.set_task_hint(hint);
      }
    };
    const std::size_t copies = copies_of(env_.index, id).records;
    control_flow::SignalPark park{id, wait.signal_name,
                                  control_flow::compute_signal_timeout(wait.timeout, env_.clock.now()),
                                  hint_after(wait.next), copies};
    // An event buffered before the instance got here ends the wait instead.
    TAMZEL_CO_TRY_ASSIGN(SharedBytes event,
                         co_await control_flow::park_at_signal(std::move(park), s_, env_.writes, env_.clock, receive));
    co_return WalkStep{std::move(event), wait.next.get()};
  }

  Async<StepResult> on_branch(const W::Branch& branch, SharedBytes input) {
    const TaskId id = TaskId::from(branch.id);
    TAMZEL_CO_TRY(co_await guards(id));
    if (const TaskResult* done = s_.get_task_result(id)) co_return WalkStep{done->output, branch.next.get()};
    // The key function runs bare: no deadline, retry, span or save.
    const std::string key_fn = branch.id + "::key_fn";
    TaskOutcome key = co_await env_.executor(key_fn, input);
    if (!key) co_return Err(RuntimeError::from(std::move(key).error()));
    TAMZEL_CO_TRY_ASSIGN(helpers::ChosenBranch chosen,
                         helpers::resolve_branch(branch.id, *or_empty(std::move(key).value()), branch.branches,
                                                 branch.default_chain.get()));
    fork::BranchCopy chain_copy(s_);
    WalkOutput chain = co_await fork::execute_branch_with_checkpointing(*chosen.chain, std::move(input),
                                                                        chain_copy, env_);
    if (!chain) {
      // A chain that stops at a delay has saved no position of its own: the
      // run parks here, or a resume would pass the delay without waiting.
      const auto* waiting = delay_park(chain.error());
      if (!waiting) co_return Err(std::move(chain).error());
      // The chain's copy holds all that is stored, so the park is saved
      // over it without reading the instance back.
      s_ = std::move(chain_copy.snapshot);
      const TaskHint here{id, std::nullopt, {}};
      RuntimeError parked = co_await control_flow::park_at_branch_node(here, waiting->wake_at, s_, env_.writes,
                                                                       env_.clock);
      co_return Err(std::move(parked));
    }
    SharedBytes output = std::move(chain).value();
    SharedBytes envelope = serialization::JsonCodec::encode_branch_envelope(chosen.key, *output);
    // The chain's last results are stored before the save below, which
    // writes the results map whole but not every output behind it. The
    // chain's copy, holding all that is stored, becomes the walk's snapshot.
    TAMZEL_CO_TRY(co_await chain_copy.store(env_.writes));
    s_ = std::move(chain_copy.snapshot);
    s_.mark_task_completed(id, envelope, env_.clock.now());
    TAMZEL_CO_TRY(co_await save_checkpoint(env_.writes, s_));
    co_return WalkStep{std::move(envelope), branch.next.get()};
  }

  Async<StepResult> on_loop(const W::Loop& loop, SharedBytes input) {
    const TaskId id = TaskId::from(loop.id);
    TAMZEL_CO_TRY(co_await guards(id));
    if (const TaskResult* done = s_.get_task_result(id)) co_return WalkStep{done->output, loop.next.get()};
    loop_runner::CheckpointingLoopHooks hooks(s_, env_.writes, env_.clock, loop, /*moves_position=*/true);
    loop_hint_ = loop.body->first_task_hint();
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output,
                         co_await loop_runner::run_loop_iterations(loop, hooks, std::move(input), *this));
    co_return WalkStep{std::move(output), loop.next.get()};
  }

  Async<StepResult> on_child(const W::ChildWorkflow& child, SharedBytes input) {
    const TaskId id = TaskId::from(child.id);
    TAMZEL_CO_TRY(co_await guards(id));
    if (const TaskResult* done = s_.get_task_result(id)) co_return WalkStep{done->output, child.next.get()};
    std::optional<TaskHint> after = hint_after(child.next);
    TAMZEL_CO_TRY_ASSIGN(SharedBytes output,
                         co_await durable_walk(*child.child, s_, std::move(input), env_, std::move(after)));
    s_.mark_task_completed(id, output, env_.clock.now());
    TAMZEL_CO_TRY(co_await save_checkpoint(env_.writes, s_));
    co_return WalkStep{std::move(output), child.next.get()};
  }

 private:
  WorkflowSnapshot& s_;
  const WalkEnv& env_;
  const std::optional<TaskHint> after_;
  // The hint of the loop whose body is being walked.
  std::optional<TaskHint> loop_hint_;
  // The task right after the task step whose closing save checked the
  // guards (see helpers::GuardBefore); none once any other node came between.
  const W::Task* guarded_by_save_ = nullptr;
};

Async<WalkOutput> walk_in_place(const WorkflowContinuation& start, WorkflowSnapshot& snapshot, SharedBytes input,
                                const WalkEnv& env, std::optional<TaskHint> after) {
  DurableWalk walk(snapshot, env, std::move(after));
  co_return co_await walk.walk(start, std::move(input));
}

// Every walk, nested ones included, runs inside its own "workflow" span.
Async<WalkOutput> durable_walk(const WorkflowContinuation& start, WorkflowSnapshot& snapshot, SharedBytes input,
                               const WalkEnv& env, std::optional<TaskHint> after) {
  log::Span span = TZ_SPAN(log::Level::Info, kTarget, "workflow", {"instance_id", snapshot.instance_id});
  co_return co_await in_span(std::move(span),
                             walk_in_place(start, snapshot, std::move(input), env, std::move(after)));
}

}  // namespace

Async<Result<SharedBytes, RuntimeError>> execute_continuation_with_checkpointing(
    const WorkflowContinuation& start, WorkflowSnapshot& snapshot, SharedBytes input, persistence::Store& store,
    const TaskExecutor& executor, Clock& clock, std::shared_ptr<const TaskIndex> index,
    persistence::RunFence* fence) {
  if (!index) index = build_task_index(start);
  RunWrites writes(store, clock, fence);
  const WalkEnv env{store, executor, clock, *index, writes};
  // The root's first node is given the instance's own input. A resumed walk
  // is handed the last completed node's output, which only ever reaches that
  // first node (every later node takes its value from the stored results it
  // passes), and a first node that runs again after a park (a fork walking a
  // waiting branch once more, a keyed branch node asking its key function
  // again once its chain's delay is over) must see what it saw the first
  // time, or it may take another way.
  SharedBytes root_input = snapshot.initial_input ? *snapshot.initial_input : std::move(input);
  co_return co_await durable_walk(start, snapshot, std::move(root_input), env, std::nullopt);
}

}  // namespace tamzel::runtime::executors
