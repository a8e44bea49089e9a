/*
 * Resolves a parked position before a resumed walk. ResumeParkedPosition::of sorts a stored
 * position into a delay, fork, signal or not-parked case, and resolve sends each to its resolver.
 * Every resolver first applies a pending cancel or pause request through the run's calls. Delays
 * and forks then compare the clock with the wake time, while a signal wait tries to take a
 * buffered event or looks at its timeout. A due delay or an ended wait moves the snapshot on and
 * saves it, or completes the instance when the parked node was the last.
 */
#include "runtime/execution/parked.hpp"

#include "core/base/overloaded.hpp"
#include "core/base/try.hpp"
#include "core/graph/waits.hpp"
#include "core/log/log.hpp"
#include "core/model/snapshot_status.hpp"
#include "runtime/execution/control_flow.hpp"
#include "runtime/execution/walk_env.hpp"

namespace tamzel::runtime::helpers {

namespace {

constexpr const char* kTarget = "tamzel_runtime::execution::helpers";

using Resolution = Result<std::optional<WorkflowStatus>, RuntimeError>;

// Applies a pending cancel request (naming the parked node as interrupted),
// else a pending pause request, in one store call, and answers the
// resulting status with the details read back from the stored snapshot;
// none when neither was applied.
Async<Resolution> apply_pending_request(RunWrites& calls, std::string_view instance_id, TaskId node_id) {
  // The request is applied against the parked node, which a cancel names as interrupted. The
  // stored state is then read back because the status details come from it, not from the caller's
  // snapshot.
  TAMZEL_CO_TRY_ASSIGN(const std::optional<persistence::SignalKind> applied,
                       co_await calls.apply_requests(instance_id, node_id));
  if (!applied) co_return std::optional<WorkflowStatus>();
  TAMZEL_CO_TRY_ASSIGN(const WorkflowSnapshot stored, co_await calls.load(instance_id));
  co_return std::optional<WorkflowStatus>(*applied == persistence::SignalKind::Cancel ? cancelled_status(stored.state)
                                                                                     : paused_status(stored.state));
}

// The answer of a cancel or pause check, or none when the check went on to
// the clock.
std::optional<WorkflowStatus> request_status(ParkedCheck& check) {
  // Moves the status out of the check; callers look at the check again only when this answers
  // none.
  if (auto* c = std::get_if<ParkedCheck::Cancelled>(&check.value)) return std::move(c->status);
  if (auto* p = std::get_if<ParkedCheck::Paused>(&check.value)) return std::move(p->status);
  return std::nullopt;
}

Async<Resolution> resolve_delay(const ExecutionPosition::AtDelay& delay, RunWrites& writes,
                                std::string_view instance_id, WorkflowSnapshot& snapshot, Clock& clock) {
  TAMZEL_CO_TRY_ASSIGN(ParkedCheck check,
                       co_await check_parked_position(writes, instance_id, delay.delay_id, delay.wake_at, clock));
  if (auto status = request_status(check)) co_return status;
  // NotDue is answered as Waiting with the delay's own wake time and id, so nothing is walked or
  // saved.
  if (!std::holds_alternative<ParkedCheck::Due>(check.value)) {
    co_return std::optional<WorkflowStatus>(WorkflowStatus::Waiting{delay.wake_at, delay.delay_id});
  }
  TZ_EVENT(log::Level::Info, kTarget, "delay expired, advancing execution", {"instance_id", instance_id},
           {"delay_id", delay.delay_id.to_hex()});
  const UtcInstant now = clock.now();
  // pass_due_delay answers an output only when the delay was the last node. Otherwise the snapshot
  // stands at the next task, and this save is the one write before the walk.
  std::optional<SharedBytes> final_output = graph::pass_due_delay(snapshot, delay, now);
  if (!final_output) {
    TAMZEL_CO_TRY(co_await save_checkpoint(writes, snapshot));
    co_return std::optional<WorkflowStatus>();
  }
  TZ_EVENT(log::Level::Info, kTarget, "delay was last node, completing workflow", {"instance_id", instance_id},
           {"delay_id", delay.delay_id.to_hex()});
  // Completion is saved here because no walk follows to save it.
  snapshot.mark_completed(std::move(*final_output), now);
  TAMZEL_CO_TRY(co_await save_checkpoint(writes, snapshot));
  co_return std::optional<WorkflowStatus>(WorkflowStatus::Completed{});
}

Async<Resolution> resolve_fork(const ResumeParkedPosition::Fork& fork, RunWrites& calls,
                               std::string_view instance_id, Clock& clock) {
  TAMZEL_CO_TRY_ASSIGN(ParkedCheck check,
                       co_await check_parked_position(calls, instance_id, fork.fork_id, fork.wake_at, clock));
  if (auto status = request_status(check)) co_return status;
  if (!std::holds_alternative<ParkedCheck::Due>(check.value)) {
    // As for a delay, a fork that is not due answers Waiting with its own wake time and id.
    co_return std::optional<WorkflowStatus>(WorkflowStatus::Waiting{fork.wake_at, fork.fork_id});
  }
  // The fork is walked again as it stands; its finished branches pass.
  TZ_EVENT(log::Level::Info, kTarget, "fork delays expired, resuming execution", {"instance_id", instance_id},
           {"fork_id", fork.fork_id.to_hex()});
  // Nothing is saved: the snapshot stays at AtFork, and the walk enters the fork again.
  co_return std::optional<WorkflowStatus>();
}

// Ends the wait with `payload` (a taken event, or empty bytes once the
// timeout has passed) in the snapshot: moves on to the next task, or
// completes the instance when the wait was the last node and answers
// Completed then.
std::optional<WorkflowStatus> complete_signal(const ExecutionPosition::AtSignal& signal, WorkflowSnapshot& snapshot,
                                              const SharedBytes& payload, UtcInstant now) {
  // end_signal_wait answers an output only when the wait was the last node.
  std::optional<SharedBytes> final_output = graph::end_signal_wait(snapshot, signal, payload, now);
  if (!final_output) return std::nullopt;
  snapshot.mark_completed(std::move(*final_output), now);
  return WorkflowStatus::Completed{};
}

Async<Resolution> resolve_signal(const ExecutionPosition::AtSignal& signal, RunWrites& writes,
                                 std::string_view instance_id, WorkflowSnapshot& snapshot, Clock& clock) {
  TAMZEL_CO_TRY_ASSIGN(std::optional<WorkflowStatus> applied,
                       co_await apply_pending_request(writes, instance_id, signal.signal_id));
  // A cancel or pause request wins over any buffered event.
  if (applied) co_return applied;
  std::optional<WorkflowStatus> status;
  // Runs only when an event is taken. It ends the wait on the snapshot it is handed and sets
  // status, which is the answer once an event was taken.
  const control_flow::SignalRecorder receive = [&](WorkflowSnapshot& s, const SharedBytes& payload) {
    TZ_EVENT(log::Level::Info, kTarget, "signal received, advancing", {"instance_id", instance_id},
             {"signal_id", signal.signal_id.to_hex()}, {"signal_name", signal.signal_name});
    status = complete_signal(signal, s, payload, clock.now());
  };
  TAMZEL_CO_TRY_ASSIGN(std::optional<SharedBytes> event,
                       co_await control_flow::take_signal_event(writes, snapshot, signal, snapshot.payload_copies,
                                                                receive));
  if (event) co_return status;
  // With no timeout, or one not reached yet, the wait goes on. Example: wake_at t and now t minus
  // one second answers AwaitingSignal; now equal to t passes on with an empty payload.
  if (!signal.wake_at || clock.now() < *signal.wake_at) {
    co_return std::optional<WorkflowStatus>(
        WorkflowStatus::AwaitingSignal{signal.signal_id, signal.signal_name, signal.wake_at});
  }
  TZ_EVENT(log::Level::Info, kTarget, "signal timed out, advancing with empty payload", {"instance_id", instance_id},
           {"signal_id", signal.signal_id.to_hex()}, {"signal_name", signal.signal_name});
  // Timed out: the wait ends as if an empty event had arrived. It is saved here because no event
  // take saved it.
  status = complete_signal(signal, snapshot, empty_bytes(), clock.now());
  TAMZEL_CO_TRY(co_await save_checkpoint(writes, snapshot));
  co_return status;
}

}  // namespace

Async<Result<ParkedCheck, RuntimeError>> check_parked_position(RunWrites& calls, std::string_view instance_id,
                                                                TaskId node_id, UtcInstant wake_at, Clock& clock) {
  TAMZEL_CO_TRY_ASSIGN(std::optional<WorkflowStatus> applied,
                       co_await apply_pending_request(calls, instance_id, node_id));
  if (applied) {
    if (applied->is<WorkflowStatus::Cancelled>()) co_return ParkedCheck{ParkedCheck::Cancelled{std::move(*applied)}};
    co_return ParkedCheck{ParkedCheck::Paused{std::move(*applied)}};
  }
  // Due at the wake time itself, since now equal to wake_at is not below it.
  if (clock.now() < wake_at) co_return ParkedCheck{ParkedCheck::NotDue{node_id, wake_at}};
  co_return ParkedCheck{ParkedCheck::Due{}};
}

ResumeParkedPosition ResumeParkedPosition::of(const ExecutionPosition& position) {
  using P = ExecutionPosition;
  // AtFork keeps only the fork's wake time and id; the fork is walked again as it stands.
  return ResumeParkedPosition(std::visit(
      Overloaded{
          [](const P::AtDelay& p) -> Variant { return Delay{p}; },
          [](const P::AtFork& p) -> Variant { return Fork{p.wake_at, p.fork_id}; },
          [](const P::AtSignal& p) -> Variant { return Signal{p}; },
          [](const auto&) -> Variant { return NotParked{}; },
      },
      position.value()));
}

Async<Result<std::optional<WorkflowStatus>, RuntimeError>> ResumeParkedPosition::resolve(
    RunWrites& writes, std::string_view instance_id, WorkflowSnapshot& snapshot, Clock& clock) const {
  if (const auto* delay = std::get_if<Delay>(&value_)) {
    co_return co_await resolve_delay(delay->at, writes, instance_id, snapshot, clock);
  }
  if (const auto* fork = std::get_if<Fork>(&value_)) {
    co_return co_await resolve_fork(*fork, writes, instance_id, clock);
  }
  if (const auto* signal = std::get_if<Signal>(&value_)) {
    co_return co_await resolve_signal(signal->at, writes, instance_id, snapshot, clock);
  }
  // NotParked: nothing to resolve, so the walk starts.
  co_return std::optional<WorkflowStatus>();
}

}  // namespace tamzel::runtime::helpers
