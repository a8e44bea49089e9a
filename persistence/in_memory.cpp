/*
 * Keeps all instance state in memory, each kind in its own Guarded map: snapshots, leases, lapsed
 * lease holders, pause and cancel requests, buffered events and set-aside task outputs. Each
 * interface operation runs a synchronous *_now member and wraps its result as a finished Async.
 * Whenever the snapshots lock is held together with another lock, it is taken first. An id draws a
 * fresh incarnation each time it enters the snapshot map, and fences compare it to tell a
 * recreated instance from the one a run read. Several writes publish a wake-up hint, but only when
 * the hub has a subscriber.
 */
#include "persistence/in_memory.hpp"

#include <atomic>
#include <utility>

#include "core/base/try.hpp"
#include "core/model/current_task.hpp"

namespace tamzel::persistence {

namespace {

using InProgress = WorkflowSnapshotState::InProgress;

// The store never suspends, so each interface operation runs its synchronous
// member at the call and hands back an already finished awaitable. Running at
// the call also means the coroutine frame never holds the borrowed arguments.
template <class T>
Async<T> ready(T value) {
  co_return std::move(value);
}

// Whole Unix seconds, clamped at the epoch for the unsigned record fields.
std::uint64_t whole_unix_secs(std::int64_t secs) { return secs < 0 ? 0 : static_cast<std::uint64_t>(secs); }

// Whole seconds of `at + span`, or none when the sum leaves the instant range.
std::optional<std::int64_t> whole_secs_after(UtcInstant at, Duration span) {
  // Nanoseconds of both sides are added first, so a carry into whole seconds is not lost. For
  // example, at = 10.7 s and span = 5.5 s give a carry of 1 and a total of 16 seconds.
  const __int128 carry = (std::uint64_t{at.subsec_nanos()} + span.nanos) / Duration::kNanosPerSec;
  // The sum is taken in 128 bits, so two 64-bit second counts plus the carry cannot overflow
  // before they are compared with the largest instant's seconds.
  const __int128 secs = __int128{at.unix_secs()} + __int128{span.secs} + carry;
  if (secs > UtcInstant::kMaxSecs) return std::nullopt;
  return static_cast<std::int64_t>(secs);
}

// Snapshots whose state no longer holds the task outputs that the stored one
// holds: a finished run, or a cancellation out of any state but in progress
// (which starts with an empty results map).
bool drops_task_outputs(const WorkflowSnapshotState& incoming) {
  if (incoming.is<WorkflowSnapshotState::Completed>() || incoming.is<WorkflowSnapshotState::Failed>()) return true;
  const auto* cancelled = incoming.get_if<WorkflowSnapshotState::Cancelled>();
  // A cancellation that still lists completed tasks keeps its outputs in the snapshot itself, so
  // nothing needs setting aside for it.
  return cancelled && cancelled->completed_tasks.empty();
}

// The states in which load_task_result also looks at the outputs set aside.
bool may_have_set_aside_outputs(const WorkflowSnapshotState& state) {
  return state.is<WorkflowSnapshotState::Completed>() || state.is<WorkflowSnapshotState::Failed>() ||
         state.is<WorkflowSnapshotState::Cancelled>();
}

// The same three states as may_have_set_aside_outputs. Here they mark an instance that
// store_unless_finished and park_at_wait_now must leave as it is.
bool is_finished(const WorkflowSnapshotState& state) {
  using S = WorkflowSnapshotState;
  return state.is<S::Completed>() || state.is<S::Failed>() || state.is<S::Cancelled>();
}

BackendError claim_of_other_worker(const TaskClaim& claim) {
  // The message names the worker that holds the lease, not the caller who was refused.
  return BackendError::backend("Claim owned by different worker: " + claim.worker_id);
}

// Turns a null payload into an empty one, so every event this file buffers or hands back from a
// wait is non-null.
SharedBytes or_empty(SharedBytes bytes) { return bytes ? std::move(bytes) : empty_bytes(); }

}  // namespace

// Each store owns its own maps and hub; the only state two stores share is the process-wide
// incarnation counter.
InMemoryBackend::InMemoryBackend()
    : snapshots_(std::make_shared<Guarded<SnapshotMap>>()),
      claims_(std::make_shared<Guarded<ClaimMap>>()),
      lapsed_holders_(std::make_shared<Guarded<LapsedHolderMap>>()),
      signals_(std::make_shared<Guarded<SignalMap>>()),
      events_(std::make_shared<Guarded<EventMap>>()),
      task_results_(std::make_shared<Guarded<TaskResultMap>>()),
      wakeups_(std::make_shared<WakeupHub>()) {}

void InMemoryBackend::announce(const WorkflowSnapshot& snapshot) const {
  // Most saves have no worker listening: nothing is built for them.
  if (!wakeups_->has_subscribers()) return;
  if (std::optional<TaskWakeupHint> hint = wakeup_hint(snapshot)) wakeups_->publish(*hint);
}

// Used after an unpause and after a released lease, where unheld_hint builds the hint in place of
// wakeup_hint.
void InMemoryBackend::announce_unheld(const WorkflowSnapshot& snapshot) const {
  if (!wakeups_->has_subscribers()) return;
  if (std::optional<TaskWakeupHint> hint = unheld_hint(snapshot)) wakeups_->publish(*hint);
}

// ---- Snapshots ---------------------------------------------------------------

Incarnation InMemoryBackend::next_incarnation() {
  // Process-wide, so that no two stores' instances share one either.
  static std::atomic<std::int64_t> drawn{0};
  // The counter adds one to the value it held, so the first incarnation drawn is 1. Relaxed
  // ordering is enough because only distinct numbers matter, not their order against other memory.
  return Incarnation(drawn.fetch_add(1, std::memory_order_relaxed) + 1);
}

StoreStatus InMemoryBackend::save_snapshot_now(const WorkflowSnapshot& snapshot) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  auto it = snapshots->find(snapshot.instance_id);
  if (it == snapshots->end()) {
    // A new id gets a fresh incarnation. An id already stored keeps the one it has, since
    // replace_stored leaves it alone.
    snapshots->try_emplace(snapshot.instance_id, snapshot, next_incarnation());
  } else {
    TAMZEL_TRY(replace_stored(it->second, snapshot));
  }
  // Published while the write lock is still held, so a woken worker's read of the snapshot can
  // only go ahead after this save is released.
  announce(snapshot);
  return {};
}

StoreStatus InMemoryBackend::replace_stored(WorkflowSnapshot& stored, const WorkflowSnapshot& incoming) {
  // The outputs are copied aside before the overwrite erases them. If that fails, the stored
  // snapshot stays as it was and the save reports the error.
  if (drops_task_outputs(incoming.state)) TAMZEL_TRY(set_aside_outputs(stored));
  // Assigned through the WorkflowSnapshot base, so the map entry's incarnation survives: a replace
  // never turns the instance into a new one.
  stored = incoming;
  return {};
}

StoreResult<bool> InMemoryBackend::insert_snapshot_if_absent_now(const WorkflowSnapshot& snapshot, RunFence* fence) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  // An existing instance, finished or not, is left unchanged, and the fence is not told about it.
  if (snapshots->contains(snapshot.instance_id)) return false;
  auto created = snapshots->try_emplace(snapshot.instance_id, snapshot, next_incarnation()).first;
  // The fence learns the new incarnation. The run's later fenced writes then land only on this
  // instance, not on one created again under the same id.
  if (fence) fence->seen(snapshot, created->second.incarnation);
  announce(snapshot);
  return true;
}

StoreResult<bool> InMemoryBackend::save_snapshot_unless_finished_now(const WorkflowSnapshot& snapshot,
                                                                    RunFence* fence) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  TAMZEL_TRY_ASSIGN(const bool stored, store_unless_finished(*snapshots, snapshot, fence));
  // Only a write that happened is announced; a refused one publishes nothing.
  if (stored) announce(snapshot);
  return stored;
}

bool InMemoryBackend::fence_admits(const SnapshotMap& snapshots, std::string_view instance_id,
                                   const RunFence* fence) {
  if (fence == nullptr) return true;
  auto it = snapshots.find(instance_id);
  // With a fence, a missing instance is refused, so a fenced write never creates one. Otherwise
  // admits judges the stored entry and its incarnation against what the fence saw.
  return it != snapshots.end() && fence->admits(it->second, it->second.incarnation);
}

StoreResult<bool> InMemoryBackend::store_unless_finished(SnapshotMap& snapshots, const WorkflowSnapshot& snapshot,
                                                         RunFence* fence) {
  if (!fence_admits(snapshots, snapshot.instance_id, fence)) return false;
  auto it = snapshots.find(snapshot.instance_id);
  // Reached only without a fence, because fence_admits refuses a missing instance whenever a fence
  // is given. So there is no fence here to tell about the new incarnation.
  if (it == snapshots.end()) {
    snapshots.try_emplace(snapshot.instance_id, snapshot, next_incarnation());
    return true;
  }
  // A finished instance is never overwritten; the caller gets false, not an error.
  if (is_finished(it->second.state)) return false;
  TAMZEL_TRY(replace_stored(it->second, snapshot));
  if (fence) fence->seen(it->second, it->second.incarnation);
  return true;
}

StoreStatus InMemoryBackend::set_aside_outputs(const WorkflowSnapshot& stored) {
  const CompletedTasks* outputs = stored.state.completed_tasks();
  // Nothing recorded: an earlier set-aside (if any) stays as it is.
  if (!outputs || outputs->empty()) return {};
  TAMZEL_TRY_ASSIGN(auto results, task_results_->write());
  // The whole current map replaces any earlier set-aside for the id; the two are not merged.
  results->insert_or_assign(stored.instance_id, *outputs);
  return {};
}

StoreStatus InMemoryBackend::complete_in_place(WorkflowSnapshot& stored, SharedBytes final_output,
                                               UtcInstant now) {
  // Outputs are set aside first, so if that fails the snapshot is not marked completed.
  TAMZEL_TRY(set_aside_outputs(stored));
  stored.mark_completed(std::move(final_output), now);
  return {};
}

StoreResult<WorkflowSnapshot> InMemoryBackend::load_snapshot_now(std::string_view instance_id) const {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
  // The cast picks the WorkflowSnapshot part, so the returned copy carries no incarnation.
  return static_cast<const WorkflowSnapshot&>(it->second);
}

StoreResult<WorkflowSnapshot> InMemoryBackend::load_snapshot_fenced_now(std::string_view instance_id,
                                                                       RunFence& fence) const {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
  fence.seen(it->second, it->second.incarnation);
  return static_cast<const WorkflowSnapshot&>(it->second);
}

StoreResult<bool> InMemoryBackend::holds_run_write_now(std::string_view instance_id, const WorkflowSnapshot* written,
                                                       RunFence& fence) const {
  // A run that wrote nothing cannot hold a write, and no lock is taken to say so.
  if (written == nullptr) return false;
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  auto it = snapshots->find(instance_id);
  // Equality alone cannot tell apart an instance that was deleted and recreated with the same
  // content. The incarnation check below does, when the fence has one.
  if (it == snapshots->end() || !(it->second == *written)) return false;
  // A run that read or created the instance knows which one it wrote on.
  if (fence.incarnation && !fence.stands_on(it->second.incarnation)) return false;
  fence.seen(it->second, it->second.incarnation);
  return true;
}

StoreStatus InMemoryBackend::delete_snapshot_now(std::string_view instance_id) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  auto it = snapshots->find(instance_id);
  const bool found = it != snapshots->end();
  if (found) snapshots->erase(it);
  // The snapshot is gone either way; outputs behind a poisoned lock are
  // unreachable without it, so the delete still succeeds.
  if (auto results = task_results_->write(); results.ok()) {
    auto& map = **results;
    if (auto r = map.find(instance_id); r != map.end()) map.erase(r);
  }
  // Everything else the instance left goes too, still under the snapshots
  // lock, also for an id without a snapshot (as the PostgreSQL store removes
  // such orphans): a new instance that takes the id must not receive the old
  // one's events, find its requests pending or its tasks leased.
  {
    TAMZEL_TRY_ASSIGN(auto events, events_->write());
    if (auto e = events->find(instance_id); e != events->end()) events->erase(e);
  }
  {
    TAMZEL_TRY_ASSIGN(auto signals, signals_->write());
    if (auto r = signals->find(instance_id); r != signals->end()) signals->erase(r);
  }
  {
    TAMZEL_TRY_ASSIGN(auto claims, claims_->write());
    // Leases are keyed by claim key, so each one is matched through the instance id held in its
    // claim.
    std::erase_if(*claims, [&](const auto& entry) { return *entry.second.claim.instance_id == instance_id; });
    TAMZEL_TRY_ASSIGN(auto lapsed, lapsed_holders_->write());
    const std::string prefix = std::string(instance_id) + ":";
    // The colon in the prefix keeps a delete of id "a" from removing the lapsed holders of id
    // "ab".
    std::erase_if(*lapsed, [&](const auto& entry) { return std::string_view(entry.first).starts_with(prefix); });
  }
  // The cleanup above runs for an unknown id as well; only after it is the caller told there was
  // no snapshot.
  if (!found) return Err(BackendError::not_found(std::string(instance_id)));
  return {};
}

StoreStatus InMemoryBackend::save_task_result_now(std::string_view instance_id, TaskId task_id, SharedBytes output,
                                                  UtcInstant now) {
  // No fence is given, so the batch call yields true or an error, and its bool is dropped.
  TAMZEL_TRY(save_task_results_now(instance_id, {TaskResult{task_id, std::move(output)}}, now));
  return {};
}

StoreResult<bool> InMemoryBackend::save_task_results_now(std::string_view instance_id,
                                                         const std::vector<TaskResult>& results, UtcInstant now,
                                                         RunFence* fence) {
  // An empty batch succeeds at once, without a lock and without checking that the instance exists.
  if (results.empty()) return true;
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
  // A missing instance was already an error above, so false here means the fence refused the
  // stored entry.
  if (!fence_admits(*snapshots, instance_id, fence)) return false;
  // Every result is stamped with the same now. No wake-up hint is published for recorded outputs.
  for (const TaskResult& result : results) it->second.mark_task_completed(result.task_id, result.output, now);
  if (fence) fence->seen(it->second, it->second.incarnation);
  return true;
}

StoreResult<std::optional<SharedBytes>> InMemoryBackend::load_task_result_now(std::string_view instance_id,
                                                                               TaskId task_id) const {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
  const WorkflowSnapshot& snapshot = it->second;
  // An output still held in the snapshot wins over any set-aside copy.
  if (const TaskResult* result = snapshot.get_task_result(task_id)) return std::optional(result->output);
  // In any other state the set-aside map is not consulted, so a task with no output in the
  // snapshot reads as none.
  if (!may_have_set_aside_outputs(snapshot.state)) return std::optional<SharedBytes>{};
  TAMZEL_TRY_ASSIGN(auto results, task_results_->read());
  auto outputs = results->find(instance_id);
  if (outputs == results->end()) return std::optional<SharedBytes>{};
  auto result = outputs->second.find(task_id);
  if (result == outputs->second.end()) return std::optional<SharedBytes>{};
  return std::optional(result->second.output);
}

// ---- Lifecycle requests --------------------------------------------------------

StoreStatus InMemoryBackend::store_signal_now(std::string_view instance_id, SignalKind kind, SignalRequest request,
                                             UtcInstant now) {
  std::optional<TaskWakeupHint> look_now;
  {
    // Held while the request is written: a worker's save that would finish
    // the instance (under the write lock) then sees the request, or has
    // finished the instance before it is asked for and so refuses it.
    TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
    auto it = snapshots->find(instance_id);
    if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
    const WorkflowSnapshotState& state = it->second.state;
    using S = WorkflowSnapshotState;
    // Neither request can apply to a completed or failed instance, and each kind gets its own
    // refusal naming the state.
    if (state.is<S::Completed>() || state.is<S::Failed>()) {
      const std::string name(state.name());
      return Err(kind == SignalKind::Cancel ? BackendError::cannot_cancel(name) : BackendError::cannot_pause(name));
    }
    if (state.is<S::Cancelled>()) {
      if (kind == SignalKind::Pause) return Err(BackendError::cannot_pause(std::string(state.name())));
      return {};  // already cancelled: nothing to ask for
    }
    if (state.is<S::Paused>()) {
      if (kind == SignalKind::Pause) return {};  // already paused
      // Nobody runs a paused instance, so nobody would apply the cancel
      // before an unpause: it is applied now.
      return cancel_paused(it->second, std::move(request), now);
    }
    // An instance no worker holds takes the request only at a poll: the
    // workers are sent to poll at once rather than at their next tick.
    if (wakeups_->has_subscribers()) look_now = look_now_hint(it->second);
    TAMZEL_TRY_ASSIGN(auto signals, signals_->write());
    // A second request of one kind overwrites the first. A request of the other kind is kept
    // beside it in the same entry.
    auto [entry, inserted] = signals->try_emplace(std::string(instance_id));
    entry->second.of(kind) = std::move(request);
  }
  // Published only after both locks are released.
  if (look_now) wakeups_->publish(*look_now);
  return {};
}

StoreResult<std::optional<SignalRequest>> InMemoryBackend::get_signal_now(std::string_view instance_id,
                                                                          SignalKind kind) const {
  TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
  auto it = signals->find(instance_id);
  if (it == signals->end()) return std::optional<SignalRequest>{};
  // Gives none both when the instance has no entry and when only the other kind is pending.
  return it->second.of(kind);
}

StoreStatus InMemoryBackend::clear_signal_now(std::string_view instance_id, SignalKind kind) {
  TAMZEL_TRY_ASSIGN(auto signals, signals_->write());
  auto it = signals->find(instance_id);
  if (it == signals->end()) return {};
  it->second.of(kind).reset();
  // An entry is removed once neither kind is pending, so the map holds only instances with a
  // request waiting.
  if (!it->second.any()) signals->erase(it);
  return {};
}

StoreStatus InMemoryBackend::cancel_paused(WorkflowSnapshot& stored, SignalRequest request, UtcInstant now) {
  // Does nothing for any state but paused, so a caller may reach it without checking first.
  if (!stored.state.is<WorkflowSnapshotState::Paused>()) return {};
  // The cancelled state keeps no results: they stay readable set aside.
  TAMZEL_TRY(set_aside_outputs(stored));
  // No task is passed in, so the interrupted task is worked out from the stored snapshot alone.
  const std::optional<TaskId> interrupted = interrupted_task(stored, std::nullopt);
  stored.mark_cancelled(std::move(request.reason), std::move(request.requested_by), interrupted, now);
  return {};
}

StoreResult<bool> InMemoryBackend::check_request(std::string_view instance_id, SignalKind kind,
                                                 std::optional<TaskId> interrupted_at_task, UtcInstant now,
                                                 const StandAside* aside, std::optional<Incarnation> of) {
  // The request is copied out and the signals lock released before the snapshots lock is taken.
  // That keeps snapshots as the outer lock wherever both are held.
  std::optional<SignalRequest> request;
  {
    TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
    if (auto it = signals->find(instance_id); it != signals->end()) request = it->second.of(kind);
  }
  if (!request) return false;
  {
    TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
    auto it = snapshots->find(instance_id);
    if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
    // A request the current state does not take is left pending and reported as not applied.
    if (!request_applies_to(kind, it->second.state)) return false;
    // A caller bound to another incarnation changes nothing, and the request stays pending.
    if (of && *of != it->second.incarnation) return false;
    if (aside) {
      // Nested inside `snapshots`, as a worker's fenced save nests them: a
      // lease taken after this look cannot be followed by that worker's
      // settle before the change below is made.
      TAMZEL_TRY_ASSIGN(auto claims, claims_->read());
      if (held_by_another(*claims, instance_id, aside->holder, now)) return false;
    }
    WorkflowSnapshot& snapshot = it->second;
    // A paused instance that gets here is cancelled through cancel_paused, which also sets its
    // outputs aside. A running one is either cancelled at the task it was interrupted at or
    // paused.
    if (snapshot.state.is<WorkflowSnapshotState::Paused>()) {
      TAMZEL_TRY(cancel_paused(snapshot, std::move(*request), now));
    } else if (kind == SignalKind::Cancel) {
      snapshot.mark_cancelled(std::move(request->reason), std::move(request->requested_by), interrupted_at_task, now);
    } else {
      snapshot.mark_paused(
          PauseRequest{std::move(request->reason), std::move(request->requested_by), request->requested_at}, now);
    }
  }
  // Cleared only after the change is made, so a check that failed before that point leaves the
  // request pending for the next check.
  TAMZEL_TRY(clear_signal_now(instance_id, kind));
  return true;
}

StoreResult<bool> InMemoryBackend::check_and_cancel_now(std::string_view instance_id,
                                                        std::optional<TaskId> interrupted_at_task, UtcInstant now) {
  // No stand-aside and no incarnation are given, so neither live leases nor a recreated instance
  // stop the change.
  return check_request(instance_id, SignalKind::Cancel, interrupted_at_task, now, nullptr);
}

StoreResult<bool> InMemoryBackend::check_and_pause_now(std::string_view instance_id, UtcInstant now) {
  return check_request(instance_id, SignalKind::Pause, std::nullopt, now, nullptr);
}

StoreResult<std::optional<SignalKind>> InMemoryBackend::check_and_apply_requests_now(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, const RunFence* fence, UtcInstant now) {
  std::optional<Incarnation> of;
  if (fence) {
    // A run that has read nothing stands on no instance.
    if (!fence->incarnation) return std::optional<SignalKind>();
    of = fence->incarnation;
  }
  return apply_requests(instance_id, interrupted_at_task, now, nullptr, of);
}

StoreResult<std::optional<SignalKind>> InMemoryBackend::apply_requests(std::string_view instance_id,
                                                                       std::optional<TaskId> interrupted_at_task,
                                                                       UtcInstant now, const StandAside* aside,
                                                                       std::optional<Incarnation> of) {
  // Cancel is tried first and wins: with both pending, the cancel is applied and the pause stays
  // pending.
  TAMZEL_TRY_ASSIGN(const bool cancelled,
                    check_request(instance_id, SignalKind::Cancel, interrupted_at_task, now, aside, of));
  if (cancelled) return std::optional(SignalKind::Cancel);
  TAMZEL_TRY_ASSIGN(const bool paused, check_request(instance_id, SignalKind::Pause, std::nullopt, now, aside, of));
  return paused ? std::optional(SignalKind::Pause) : std::nullopt;
}

bool InMemoryBackend::held_by_another(const ClaimMap& claims, std::string_view instance_id,
                                      const std::optional<ClaimHolder>& holder, UtcInstant now) {
  // A lease counts only while it is unexpired and on this instance. Without a holder, any such
  // lease stands in the way. With a holder, every lease but the holder's own (same worker and
  // task) does: holder w1 at task 3 is blocked by w1's own live lease on task 4.
  return std::any_of(claims.begin(), claims.end(), [&](const auto& entry) {
    const TaskClaim& claim = entry.second.claim;
    if (*claim.instance_id != instance_id || entry.second.expired(now)) return false;
    return !holder || claim.worker_id != holder->worker_id || claim.task_id != holder->task_id;
  });
}

StoreResult<std::optional<SignalKind>> InMemoryBackend::apply_requests_unless_claimed_now(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, const std::optional<ClaimHolder>& holder,
    UtcInstant now) {
  const StandAside aside{holder};
  // A holder applies requests only to the instance it holds a claim on.
  const std::optional<Incarnation> of = holder ? std::optional(holder->incarnation) : std::nullopt;
  return apply_requests(instance_id, interrupted_at_task, now, &aside, of);
}

StoreResult<WorkflowSnapshot> InMemoryBackend::unpause_now(std::string_view instance_id, UtcInstant now) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
  WorkflowSnapshot& snapshot = it->second;
  if (!snapshot.state.is<WorkflowSnapshotState::Paused>()) {
    return Err(BackendError::cannot_pause("Workflow is not paused (current state: \"" +
                                          std::string(snapshot.state.name()) + "\")"));
  }
  // Set when a pause is still pending after the cancel check. The buffered event is then not taken
  // at the unpause.
  bool requested = false;
  {
    TAMZEL_TRY_ASSIGN(auto signals, signals_->write());
    if (auto pending = signals->find(instance_id); pending != signals->end()) {
      // A cancel asked of the paused instance goes first: the unpause
      // never lets the instance run past it.
      if (std::optional<SignalRequest> cancel = std::move(pending->second.cancel)) {
        pending->second.cancel.reset();
        if (!pending->second.any()) signals->erase(pending);
        TAMZEL_TRY(cancel_paused(snapshot, std::move(*cancel), now));
        // Returned cancelled, without mark_unpaused and without a wake-up hint.
        return snapshot;
      }
      requested = pending->second.any();
    }
  }
  snapshot.mark_unpaused(now);
  // A payload that came for its wait while it was paused ends the wait now,
  // as it would have had it come after the unpause; a request that waits is
  // applied first, at the wait.
  if (const ExecutionPosition::AtSignal* wait = snapshot.signal_wait(); wait && !requested) {
    // Copied first, because wait points into the snapshot that end_wait_with_oldest changes.
    const ExecutionPosition::AtSignal at = *wait;
    TAMZEL_TRY(end_wait_with_oldest(snapshot, at, now));
  }
  // Announced with the snapshots lock still held, as in save_snapshot_now.
  announce_unheld(snapshot);
  return snapshot;
}

// ---- Buffered events --------------------------------------------------------------

std::deque<SharedBytes>& InMemoryBackend::event_queue(EventMap& events, std::string_view instance_id,
                                                     std::string_view signal_name) {
  // Creates the instance's entry and the signal's queue when they are missing, so it serves only
  // callers that push.
  auto instance = events.try_emplace(std::string(instance_id)).first;
  return instance->second.try_emplace(std::string(signal_name)).first->second;
}

StoreStatus InMemoryBackend::send_event_now(std::string_view instance_id, std::string_view signal_name,
                                            SharedBytes payload) {
  {
    TAMZEL_TRY_ASSIGN(auto events, events_->write());
    // Buffered first in, first out, whether or not the instance exists or waits for this signal.
    // The snapshot is read afterwards only to decide on the hint.
    event_queue(*events, instance_id, signal_name).push_back(or_empty(std::move(payload)));
  }
  // Only a poll ends a wait in this store: an instance waiting for this very
  // signal sends the workers to poll at once rather than at their next tick.
  if (!wakeups_->has_subscribers()) return {};
  std::optional<TaskWakeupHint> look_now;
  // The event is stored: a lock that fails here costs only the hint.
  if (auto snapshots = snapshots_->read(); snapshots.ok()) {
    auto it = (*snapshots)->find(instance_id);
    const auto* wait = it == (*snapshots)->end() ? nullptr : it->second.signal_wait();
    if (wait && wait->signal_name == signal_name) look_now = look_now_hint(it->second);
  }
  if (look_now) wakeups_->publish(*look_now);
  return {};
}

std::optional<SharedBytes> InMemoryBackend::take_oldest_event(EventMap& events, std::string_view instance_id,
                                                              std::string_view signal_name) {
  auto instance = events.find(instance_id);
  // An unknown instance or signal leaves the map untouched and yields none.
  if (instance == events.end()) return std::nullopt;
  auto queue = instance->second.find(signal_name);
  if (queue == instance->second.end()) return std::nullopt;
  std::optional<SharedBytes> payload;
  if (!queue->second.empty()) {
    payload = std::move(queue->second.front());
    queue->second.pop_front();
  }
  // Nothing is left behind empty: not the queue, not the instance's entry.
  if (queue->second.empty()) instance->second.erase(queue);
  if (instance->second.empty()) events.erase(instance);
  return payload;
}

StoreResult<std::optional<SharedBytes>> InMemoryBackend::consume_event_now(std::string_view instance_id,
                                                                           std::string_view signal_name) {
  TAMZEL_TRY_ASSIGN(auto events, events_->write());
  return take_oldest_event(*events, instance_id, signal_name);
}

StoreResult<SignalStore::WaitPark> InMemoryBackend::park_at_wait_now(const WorkflowSnapshot& parked,
                                                                     std::string_view signal_name,
                                                                     const EventRecorder& record, RunFence* fence) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  // A finished instance and a fence that refuses both end the call with nothing written and no
  // event taken.
  if (auto it = snapshots->find(parked.instance_id); it != snapshots->end() && is_finished(it->second.state)) {
    return WaitPark{};
  }
  if (!fence_admits(*snapshots, parked.instance_id, fence)) return WaitPark{};
  std::optional<SharedBytes> payload;
  {
    TAMZEL_TRY_ASSIGN(auto events, events_->write());
    payload = take_oldest_event(*events, parked.instance_id, signal_name);
  }
  if (payload) payload = or_empty(std::move(*payload));
  // record turns the taken payload into the snapshot that ends the wait. With no event buffered,
  // the parked snapshot is stored as it came.
  const WorkflowSnapshot& written = payload ? record(*payload) : parked;
  StoreResult<bool> stored = store_unless_finished(*snapshots, written, fence);
  if (!stored) {
    // Not stored: the payload is the oldest of its buffer again.
    if (payload) {
      // Putting the payload back at the front restores the order: a queue [a, b] that gave up a is
      // [a, b] again.
      TAMZEL_TRY_ASSIGN(auto events, events_->write());
      event_queue(*events, parked.instance_id, signal_name).push_front(std::move(*payload));
    }
    return Err(std::move(stored).error());
  }
  announce(written);
  // The taken payload goes back to the caller along with the written flag.
  return WaitPark{.written = true, .taken = std::move(payload)};
}

StoreStatus InMemoryBackend::return_event_now(std::string_view instance_id, std::string_view signal_name,
                                              SharedBytes payload) {
  TAMZEL_TRY_ASSIGN(auto events, events_->write());
  // Put back at the front, where the next take looks for the oldest event.
  event_queue(*events, instance_id, signal_name).push_front(or_empty(std::move(payload)));
  return {};
}

// ---- Leases ---------------------------------------------------------------------

StoreResult<std::optional<TaskClaim>> InMemoryBackend::claim_task_now(std::string_view instance_id, TaskId task_id,
                                                                      std::string_view worker_id,
                                                                      std::optional<Duration> ttl, UtcInstant now) {
  std::string key = claim_key(instance_id, task_id);
  TAMZEL_TRY_ASSIGN(auto claims, claims_->write());
  std::optional<std::string> taken_over_from;
  if (auto it = claims->find(key); it != claims->end()) {
    // A live lease refuses every claimant, its own worker included. An expired lease is removed,
    // and its worker is noted as the one taken over from.
    if (!it->second.expired(now)) return std::optional<TaskClaim>{};
    taken_over_from = std::move(it->second.claim.worker_id);
    claims->erase(it);
  }
  {
    TAMZEL_TRY_ASSIGN(auto lapsed, lapsed_holders_->write());
    if (auto it = lapsed->find(key); it != lapsed->end()) {
      // The holder of an expired lease just removed wins over a lapsed record. The lapsed record
      // is dropped either way, since the new lease replaces it.
      if (!taken_over_from) taken_over_from = std::move(it->second);
      lapsed->erase(it);
    }
  }
  // claimed_at is the whole second of now, and expires_at starts empty, which means the lease has
  // no end.
  Lease lease{TaskClaim{std::make_shared<const std::string>(instance_id), task_id, std::string(worker_id),
                        whole_unix_secs(now.unix_secs()), std::nullopt, std::move(taken_over_from)},
              std::nullopt};
  // A lease whose end lies beyond the last representable instant never ends.
  if (ttl && whole_secs_after(now, *ttl)) {
    lease.ends_at = now.saturating_add(*ttl);
    lease.claim.expires_at = whole_unix_secs(lease.ends_at->unix_secs());
  }
  TaskClaim granted = lease.claim;
  // Any old entry for the key was erased above, so this inserts a new one.
  claims->insert_or_assign(std::move(key), std::move(lease));
  return std::optional(std::move(granted));
}

StoreResult<std::optional<ClaimedState>> InMemoryBackend::claim_and_load_now(std::string_view instance_id,
                                                                           TaskId task_id,
                                                                           std::string_view worker_id,
                                                                           std::optional<Duration> ttl,
                                                                           UtcInstant now) {
  // The read lock on snapshots is held while the lease is taken, so no write can come between the
  // claim and the snapshot copied into the result.
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return Err(BackendError::not_found(std::string(instance_id)));
  // `claims` nested inside `snapshots`, the order every caller keeps.
  TAMZEL_TRY_ASSIGN(std::optional<TaskClaim> claim, claim_task_now(instance_id, task_id, worker_id, ttl, now));
  // A lease held by someone else yields none, not an error.
  if (!claim) return std::optional<ClaimedState>();
  return std::optional(ClaimedState{std::move(*claim), it->second, std::nullopt, it->second.incarnation, true});
}

StoreResult<InMemoryBackend::OnInstance> InMemoryBackend::hold_instance(std::string_view instance_id,
                                                                        std::optional<Incarnation> of) const {
  OnInstance out;
  // Without an incarnation nothing is checked and no lock is held; the default OnInstance is
  // returned.
  if (!of) return out;
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  auto it = snapshots->find(instance_id);
  out.matches = it != snapshots->end() && it->second.incarnation == *of;
  // The read guard moves into the result, so the instance cannot be written until the caller lets
  // the result go.
  out.held.emplace(std::move(snapshots));
  return out;
}

StoreStatus InMemoryBackend::extend_task_claim_now(std::string_view instance_id, TaskId task_id,
                                                   std::string_view worker_id, Duration additional,
                                                   std::optional<Incarnation> of) {
  std::string key = claim_key(instance_id, task_id);
  TAMZEL_TRY_ASSIGN(const OnInstance on, hold_instance(instance_id, of));
  // A different or missing incarnation reads as a missing lease, named by its claim key.
  if (!on.matches) return Err(BackendError::not_found(std::move(key)));
  TAMZEL_TRY_ASSIGN(auto claims, claims_->write());
  auto it = claims->find(key);
  if (it == claims->end()) return Err(BackendError::not_found(std::move(key)));
  Lease& lease = it->second;
  if (lease.claim.worker_id != worker_id) return Err(claim_of_other_worker(lease.claim));
  // A lease without an end already never ends, so there is nothing to extend.
  if (!lease.ends_at) return {};
  // Counted from the exact old end, not from now: a holder whose lapsed
  // lease nobody took over revives it when the new end lies ahead.
  const auto new_end = whole_secs_after(*lease.ends_at, additional);
  // On overflow the lease is left exactly as it was.
  if (!new_end) return Err(BackendError::backend("Time overflow"));
  lease.ends_at = lease.ends_at->saturating_add(additional);
  // For example, an end at 50.6 s extended by 10.7 s becomes 61.3 s, with expires_at 61.
  lease.claim.expires_at = whole_unix_secs(*new_end);
  return {};
}

StoreStatus InMemoryBackend::release_task_claim_now(std::string_view instance_id, TaskId task_id,
                                                    std::string_view worker_id, std::optional<Incarnation> of) {
  {
    std::string key = claim_key(instance_id, task_id);
    TAMZEL_TRY_ASSIGN(const OnInstance on, hold_instance(instance_id, of));
    if (!on.matches) return Err(BackendError::not_found(std::move(key)));
    TAMZEL_TRY_ASSIGN(auto claims, claims_->write());
    auto it = claims->find(key);
    if (it == claims->end()) return Err(BackendError::not_found(std::move(key)));
    if (it->second.claim.worker_id != worker_id) return Err(claim_of_other_worker(it->second.claim));
    // Only the holder may release. The lease is erased outright, and no lapsed holder is recorded
    // for it.
    claims->erase(it);
  }
  // A task let go of without being run stands ready again: announced, as
  // every write that leaves an instance ready is. The claim is gone: a lock
  // that fails here costs only the hint.
  if (!wakeups_->has_subscribers()) return {};
  if (auto snapshots = snapshots_->read(); snapshots.ok()) {
    auto found = (*snapshots)->find(instance_id);
    if (found != (*snapshots)->end()) {
      const auto* state = found->second.state.get_if<WorkflowSnapshotState::InProgress>();
      // Only when the instance still stands at the released task; a release for any other task
      // publishes nothing.
      if (state && current_task(state->position) == task_id) announce_unheld(found->second);
    }
  }
  return {};
}

StoreResult<std::vector<AvailableTask>> InMemoryBackend::find_available_tasks_now(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, UtcInstant now) {
  // The same search as find_runnable_tasks_now, but with no list of definition hashes.
  return search(worker_id, limit, aging_interval, worker_tags, nullptr, now);
}

StoreResult<std::vector<AvailableTask>> InMemoryBackend::find_runnable_tasks_now(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
    UtcInstant now) {
  return search(worker_id, limit, aging_interval, worker_tags, &definition_hashes, now);
}

// ---- The store interfaces -----------------------------------------------------------

Async<StoreStatus> InMemoryBackend::save_snapshot(const WorkflowSnapshot& snapshot) {
  return ready(save_snapshot_now(snapshot));
}
Async<StoreResult<WorkflowSnapshot>> InMemoryBackend::load_snapshot(std::string_view instance_id) {
  return ready(load_snapshot_now(instance_id));
}
Async<StoreResult<WorkflowSnapshot>> InMemoryBackend::load_snapshot_fenced(std::string_view instance_id,
                                                                           RunFence& fence) {
  return ready(load_snapshot_fenced_now(instance_id, fence));
}
Async<StoreResult<bool>> InMemoryBackend::holds_run_write(std::string_view instance_id, const WorkflowSnapshot* written,
                                                          RunFence& fence) {
  return ready(holds_run_write_now(instance_id, written, fence));
}
Async<StoreStatus> InMemoryBackend::delete_snapshot(std::string_view instance_id) {
  return ready(delete_snapshot_now(instance_id));
}
Async<StoreStatus> InMemoryBackend::save_task_result(std::string_view instance_id, TaskId task_id,
                                                     SharedBytes output) {
  return ready(save_task_result_now(instance_id, task_id, std::move(output)));
}
Async<StoreResult<bool>> InMemoryBackend::save_task_results(std::string_view instance_id,
                                                            const std::vector<TaskResult>& results, RunFence* fence) {
  // The clock is read once here, and that instant stamps every result in the batch.
  return ready(save_task_results_now(instance_id, results, UtcInstant::now(), fence));
}
Async<StoreResult<bool>> InMemoryBackend::insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                                                    RunFence* fence) {
  return ready(insert_snapshot_if_absent_now(snapshot, fence));
}
Async<StoreResult<bool>> InMemoryBackend::save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                                        RunFence* fence) {
  return ready(save_snapshot_unless_finished_now(snapshot, fence));
}
Async<StoreResult<std::optional<SharedBytes>>> InMemoryBackend::load_task_result(std::string_view instance_id,
                                                                                 TaskId task_id) {
  return ready(load_task_result_now(instance_id, task_id));
}
Async<StoreStatus> InMemoryBackend::store_signal(std::string_view instance_id, SignalKind kind,
                                                 SignalRequest request) {
  return ready(store_signal_now(instance_id, kind, std::move(request)));
}
Async<StoreResult<std::optional<SignalRequest>>> InMemoryBackend::get_signal(std::string_view instance_id,
                                                                             SignalKind kind) {
  return ready(get_signal_now(instance_id, kind));
}
Async<StoreStatus> InMemoryBackend::clear_signal(std::string_view instance_id, SignalKind kind) {
  return ready(clear_signal_now(instance_id, kind));
}
Async<StoreResult<bool>> InMemoryBackend::check_and_cancel(std::string_view instance_id,
                                                           std::optional<TaskId> interrupted_at_task) {
  return ready(check_and_cancel_now(instance_id, interrupted_at_task));
}
Async<StoreResult<bool>> InMemoryBackend::check_and_pause(std::string_view instance_id) {
  return ready(check_and_pause_now(instance_id));
}
Async<StoreResult<std::optional<SignalKind>>> InMemoryBackend::check_and_apply_requests(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, const RunFence* fence) {
  return ready(check_and_apply_requests_now(instance_id, interrupted_at_task, fence));
}
Async<StoreResult<std::optional<SignalKind>>> InMemoryBackend::apply_requests_unless_claimed(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, std::optional<ClaimHolder> holder) {
  return ready(apply_requests_unless_claimed_now(instance_id, interrupted_at_task, holder));
}
Async<StoreResult<WorkflowSnapshot>> InMemoryBackend::unpause(std::string_view instance_id) {
  return ready(unpause_now(instance_id));
}
Async<StoreStatus> InMemoryBackend::send_event(std::string_view instance_id, std::string_view signal_name,
                                               SharedBytes payload) {
  return ready(send_event_now(instance_id, signal_name, std::move(payload)));
}
Async<StoreResult<std::optional<SharedBytes>>> InMemoryBackend::consume_event(std::string_view instance_id,
                                                                              std::string_view signal_name) {
  return ready(consume_event_now(instance_id, signal_name));
}
Async<StoreResult<std::optional<SharedBytes>>> InMemoryBackend::consume_event_and_save(std::string_view instance_id,
                                                                                       std::string_view signal_name,
                                                                                       EventRecorder record,
                                                                                       std::size_t, RunFence* fence) {
  // This body suspends, so the views are copied into strings that live in the coroutine frame
  // before the first await.
  const std::string id(instance_id);
  const std::string name(signal_name);
  co_return co_await consume_then_save(
      *this, *this, id, name, record,
      [this, &id, &name](SharedBytes payload) { (void)return_event_now(id, name, std::move(payload)); }, fence);
}
Async<StoreResult<SignalStore::WaitPark>> InMemoryBackend::park_at_wait(const WorkflowSnapshot& parked,
                                                                        std::string_view signal_name,
                                                                        EventRecorder record, std::size_t,
                                                                        RunFence* fence) {
  // The copies count is not used by this store.
  return ready(park_at_wait_now(parked, signal_name, record, fence));
}
Async<StoreResult<std::optional<TaskClaim>>> InMemoryBackend::claim_task(std::string_view instance_id,
                                                                         TaskId task_id,
                                                                         std::string_view worker_id,
                                                                         std::optional<Duration> ttl) {
  return ready(claim_task_now(instance_id, task_id, worker_id, ttl));
}
Async<StoreResult<std::optional<ClaimedState>>> InMemoryBackend::claim_and_load(std::string_view instance_id,
                                                                                TaskId task_id,
                                                                                std::string_view worker_id,
                                                                                std::optional<Duration> ttl) {
  return ready(claim_and_load_now(instance_id, task_id, worker_id, ttl));
}
Async<StoreStatus> InMemoryBackend::extend_task_claim(std::string_view instance_id, TaskId task_id,
                                                      std::string_view worker_id, Duration additional,
                                                      std::optional<Incarnation> of) {
  return ready(extend_task_claim_now(instance_id, task_id, worker_id, additional, of));
}
Async<StoreStatus> InMemoryBackend::release_task_claim(std::string_view instance_id, TaskId task_id,
                                                       std::string_view worker_id, std::optional<Incarnation> of) {
  return ready(release_task_claim_now(instance_id, task_id, worker_id, of));
}
Async<StoreResult<std::vector<AvailableTask>>> InMemoryBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags) {
  return ready(find_available_tasks_now(worker_id, limit, aging_interval, worker_tags));
}
Async<StoreResult<std::vector<AvailableTask>>> InMemoryBackend::find_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return ready(find_runnable_tasks_now(worker_id, limit, aging_interval, worker_tags, definition_hashes));
}
Async<StoreResult<bool>> InMemoryBackend::save_claimed_snapshot(const WorkflowSnapshot& snapshot,
                                                                const ClaimFence& fence,
                                                                const std::vector<TaskResult>& outputs) {
  // Of the settle result, only its written flag is passed on.
  auto saved = save_claimed_snapshot_now(snapshot, fence, outputs);
  if (!saved) return ready(StoreResult<bool>(Err(std::move(saved).error())));
  return ready(StoreResult<bool>(saved->written));
}
Async<StoreResult<SettledSave>> InMemoryBackend::settle_claimed_snapshot(const WorkflowSnapshot& snapshot,
                                                                         ClaimFence& fence,
                                                                         const std::vector<TaskResult>& outputs,
                                                                         ClaimAfterSave after) {
  return ready(settle_claimed_snapshot_now(snapshot, fence, outputs, after));
}
Async<StoreResult<bool>> InMemoryBackend::take_buffered_event(std::string_view instance_id,
                                                              const ExecutionPosition::AtSignal& wait) {
  return ready(take_buffered_event_now(instance_id, wait));
}
std::optional<HintReceiver> InMemoryBackend::subscribe_wakeups() { return wakeups_->subscribe(); }
Async<StoreResult<std::optional<UtcInstant>>> InMemoryBackend::next_due_time(
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return ready(next_due_time_now(worker_tags, definition_hashes));
}

}  // namespace tamzel::persistence
