/*
 * Runs a workflow continuation tree to its end on the calling thread, with no store or snapshot.
 * SyncWalk gives the shared chain walker one handler per node kind and recurses into sub-trees.
 * Tasks and branch key functions go through the caller's SyncTaskExecutor, and every wait (retry
 * back-off, delay) goes through a Sleeper. The default Sleeper is a monotonic-clock sleep that
 * survives signals. Any error a handler returns ends the whole walk and nothing is recorded, so a
 * new run starts again from the root.
 */
#include "runtime/execution/executors.hpp"

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/model/snapshot.hpp"
#include "core/graph/fork.hpp"
#include "runtime/execution/helpers.hpp"
#include "runtime/execution/loop_runner.hpp"
#include "runtime/execution/traversal.hpp"
#include "runtime/serialization/json.hpp"

namespace tamzel::runtime::executors {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::executors";

// A relative sleep on the clock that is never adjusted; a signal that
// interrupts it does not shorten the wait.
void sleep_monotonic(Duration d) {
  // A zero duration returns at once, without a system call.
  if (d.is_zero()) return;
  timespec request{};
  // Beyond time_t's range the wait is as good as endless anyway.
  request.tv_sec = d.secs > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::time_t>(d.secs);
  request.tv_nsec = static_cast<long>(d.nanos);
  // clock_nanosleep returns the error number itself rather than setting errno. On EINTR it writes
  // the unslept time to remaining, which becomes the next request, so the total wait is kept.
  timespec remaining{};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &request, &remaining) == EINTR) request = remaining;
}

// Caps the u128 millisecond count at UINT64_MAX so it fits the log field.
std::uint64_t whole_millis(Duration d) {
  const u128 ms = d.as_millis();
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

using Output = Result<SharedBytes, RuntimeError>;

// The walk on the calling thread: each node kind's meaning without a store.
class SyncWalk {
 public:
  // Holds references only, so the executor and sleeper must outlive the walk;
  // execute_continuation_sync uses a temporary SyncWalk, which meets this.
  SyncWalk(const SyncTaskExecutor& executor, const Sleeper& sleep) : executor_(executor), sleep_(sleep) {}

  // Sub-trees (branches, chosen chains, loop bodies, child workflows) are
  // walked by a nested call, so the stack grows with the tree's nesting,
  // never with a chain's length.
  Output walk(const WorkflowContinuation* node, SharedBytes value) {
    // walk_chain is instantiated with Immediate and its result is read with get() on the spot.
    // Each on_* handler answers a WalkStep with the value and the node to go on at.
    return walk_chain<Immediate>(*this, node, std::move(value)).get();
  }

  StepResult on_task(const WorkflowContinuation::Task& t, SharedBytes input) {
    // Back-off state is fresh for each visit, so a task inside a loop starts its retries anew on
    // every iteration.
    helpers::RetryBackoff backoff(t.retry_policy);
    while (true) {
      // Every attempt gets the same input; a success continues at t.next.
      auto outcome = call(t.id, input);
      if (outcome) return WalkStep{std::move(outcome).value(), t.next.get()};
      BoxedError error = std::move(outcome).error();
      // No further delay means the policy is spent, and the last attempt's error ends the walk.
      const auto delay = backoff.next_delay();
      if (!delay) return Err(RuntimeError::from(std::move(error)));
      // A null BoxedError logs an empty message.
      TZ_EVENT(log::Level::Info, kTarget, "Retrying task (sync)", {"task_id", t.id},
               {"delay_ms", whole_millis(*delay)}, {"error", error ? error->message() : std::string()});
      sleep_(*delay);
    }
  }

  StepResult on_fork(const WorkflowContinuation::Fork& f, SharedBytes input) {
    std::vector<graph::BranchOutput> results;
    results.reserve(f.branches.size());
    for (const SharedNode& branch : f.branches) {
      // Each branch gets the same fork input, one after another. The first failing branch ends the
      // fork, and later branches never run.
      TAMZEL_TRY_ASSIGN(SharedBytes output, walk(branch.get(), input));
      results.push_back({branch->id(), std::move(output)});
    }
    TAMZEL_TRY_ASSIGN(graph::JoinStep join, graph::resolve_join(f.join_task.get(), results));
    return WalkStep{std::move(join.value), join.join};
  }

  StepResult on_delay(const WorkflowContinuation::Delay& d, SharedBytes input) {
    if (!d.duration.is_zero()) sleep_(d.duration);
    return WalkStep{std::move(input), d.next.get()};
  }

  StepResult on_signal(const WorkflowContinuation::AwaitSignal& s, SharedBytes) {
    // Without a store there is nothing to deliver a signal, so any AwaitSignal node fails the
    // walk.
    return Err(WorkflowError(
        WorkflowError::CannotResume{"AwaitSignal '" + s.signal_id + "' not supported in sync executor"}));
  }

  StepResult on_branch(const WorkflowContinuation::Branch& b, SharedBytes input) {
    // The key function runs once through the same executor, with no retry, and sees the branch
    // node's input.
    auto key_output = call(b.id + "::key_fn", input);
    if (!key_output) return Err(RuntimeError::from(std::move(key_output).error()));
    TAMZEL_TRY_ASSIGN(helpers::ChosenBranch chosen,
                      helpers::resolve_branch(b.id, **key_output, b.branches, b.default_chain.get()));
    TAMZEL_TRY_ASSIGN(SharedBytes output, walk(chosen.chain, std::move(input)));
    // The chosen chain's output is wrapped together with the chosen key before the walk continues
    // at b.next.
    return WalkStep{serialization::JsonCodec::encode_branch_envelope(chosen.key, *output), b.next.get()};
  }

  StepResult on_loop(const WorkflowContinuation::Loop& l, SharedBytes input) {
    SharedBytes value = std::move(input);
    for (std::uint32_t i = 0;; ++i) {
      // On iteration 0 the body gets the loop's input; after that it gets the previous decision's
      // value.
      TAMZEL_TRY_ASSIGN(SharedBytes output, walk(l.body.get(), value));
      TAMZEL_TRY_ASSIGN(LoopDecision decision,
                        loop_runner::resolve_loop_iteration(*output, i, l.id, l.max_iterations, l.on_max));
      if (decision.kind == LoopDecision::Kind::Done) return WalkStep{std::move(decision.value), l.next.get()};
      // An again decision is only given while i + 1 is below the maximum,
      // so the index cannot wrap.
      value = std::move(decision.value);
    }
  }

  StepResult on_child(const WorkflowContinuation::ChildWorkflow& c, SharedBytes input) {
    TAMZEL_TRY_ASSIGN(SharedBytes output, walk(c.child.get(), std::move(input)));
    return WalkStep{std::move(output), c.next.get()};
  }

 private:
  // Both tasks and key functions call this. A failure stays a BoxedError so on_task can retry it,
  // and a success passes through or_empty.
  Result<SharedBytes, BoxedError> call(std::string_view task_id, const SharedBytes& input) {
    auto outcome = executor_(task_id, input);
    if (!outcome) return Err(std::move(outcome).error());
    return or_empty(std::move(outcome).value());
  }

  const SyncTaskExecutor& executor_;
  const Sleeper& sleep_;
};

}  // namespace

Result<SharedBytes, RuntimeError> execute_continuation_sync(const WorkflowContinuation& node, SharedBytes input,
                                                            const SyncTaskExecutor& executor, const Sleeper& sleep) {
  return SyncWalk(executor, sleep).walk(&node, or_empty(std::move(input)));
}

Result<SharedBytes, RuntimeError> execute_continuation_sync(const WorkflowContinuation& node, SharedBytes input,
                                                            const SyncTaskExecutor& executor) {
  // A function-local static is built once, so the reference SyncWalk keeps to it stays valid.
  static const Sleeper kMonotonic = sleep_monotonic;
  return execute_continuation_sync(node, std::move(input), executor, kMonotonic);
}

}  // namespace tamzel::runtime::executors
