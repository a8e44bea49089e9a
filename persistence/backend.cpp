/*
 * Default implementations behind the store interfaces: the small rules for tags, lease expiry,
 * which request applies in which state and how claims are keyed, the building and checking of
 * claim fences, and fallbacks that a store without one-step operations inherits. The compound
 * operations are chains of abstract store calls, and each returns early on the first failure,
 * leaving earlier steps in place. consume_then_save takes a payload and then saves, giving the
 * payload back when the save fails. default_check reads the request and the snapshot, then marks,
 * saves and clears. settle_finishing_snapshot makes two fenced saves under one settle mark and
 * asks holds_settled_write whenever a save finds its fence failed.
 */
#include "persistence/backend.hpp"

#include <algorithm>
#include <cstring>

#include "core/crypto/random.hpp"
#include "core/model/current_task.hpp"

namespace tamzel::persistence {

bool tags_allow(const std::vector<std::string>& task_tags, const std::vector<std::string>& worker_tags) {
  // Either list being empty allows the task. Task tags {"gpu","eu"} against worker tags {"gpu"}
  // gives false, because "eu" is not among the worker's tags.
  if (worker_tags.empty() || task_tags.empty()) return true;
  return std::all_of(task_tags.begin(), task_tags.end(), [&](const std::string& tag) {
    return std::find(worker_tags.begin(), worker_tags.end(), tag) != worker_tags.end();
  });
}

// Any kind other than Cancel reads as "Pause".
std::string_view signal_kind_text(SignalKind kind) { return kind == SignalKind::Cancel ? "Cancel" : "Pause"; }

bool TaskClaim::is_expired(UtcInstant now) const {
  // The sign test guards the cast to unsigned, so a time before the epoch never counts as expired.
  // With expires_at 100, second 99 is live and second 100 is expired.
  if (!expires_at) return false;
  return now.unix_secs() >= 0 && static_cast<std::uint64_t>(now.unix_secs()) >= *expires_at;
}

bool request_applies_to(SignalKind kind, const WorkflowSnapshotState& state) {
  // Every state other than InProgress or Paused answers false, which leaves the request pending.
  if (state.is<WorkflowSnapshotState::InProgress>()) return true;
  return kind == SignalKind::Cancel && state.is<WorkflowSnapshotState::Paused>();
}

std::optional<TaskId> interrupted_task(const WorkflowSnapshot& snapshot, std::optional<TaskId> interrupted_at_task) {
  // For a paused instance, current_task of its position wins over the caller's task, even when it
  // yields none.
  const auto* paused = snapshot.state.get_if<WorkflowSnapshotState::Paused>();
  if (!paused) return interrupted_at_task;
  return current_task(paused->position);
}

std::string claim_key(std::string_view instance_id, const TaskId& task_id) {
  // For example, "order-7" and a task id give "order-7:" followed by the id's to_hex text.
  std::string key(instance_id);
  key.push_back(':');
  key += task_id.to_hex();
  return key;
}

Async<StoreResult<std::optional<WorkflowSnapshot>>> SnapshotStore::find_snapshot(std::string_view instance_id) {
  auto loaded = co_await load_snapshot(instance_id);
  if (loaded) co_return std::optional<WorkflowSnapshot>(std::move(loaded).value());
  // Only NotFound becomes an empty answer; every other error passes through unchanged.
  if (loaded.error().kind == BackendError::Kind::NotFound) co_return std::optional<WorkflowSnapshot>();
  co_return Err(std::move(loaded).error());
}

// These defaults accept every value, as a store without a size limit must.
StoreStatus SnapshotStore::check_snapshot_size(const WorkflowSnapshot&) const { return StoreStatus(); }

StoreStatus SnapshotStore::check_result_size(const WorkflowSnapshot&, TaskId, std::string_view, const SharedBytes&,
                                             const ValueCopies&) const {
  return StoreStatus();
}

Async<StoreResult<std::optional<SharedBytes>>> consume_then_save(
    SnapshotStore& snapshots, SignalStore& signals, std::string_view instance_id, std::string_view signal_name,
    const SignalStore::EventRecorder& record, const std::function<void(SharedBytes)>& give_back, RunFence* fence) {
  auto taken = co_await signals.consume_event(instance_id, signal_name);
  // On an error or an empty buffer the answer passes through, and nothing is saved.
  if (!taken || !taken->has_value()) co_return taken;
  // The payload is copied so it can be given back, while `taken` still carries it for the answer.
  SharedBytes payload = **taken;
  if (fence == nullptr) {
    if (auto saved = co_await snapshots.save_snapshot(record(payload)); !saved) {
      give_back(std::move(payload));
      co_return Err(std::move(saved).error());
    }
    co_return taken;
  }
  // With a fence, the payload goes back both on an error and on a failed fence. Only the error is
  // reported as one; a failed fence answers none.
  auto saved = co_await snapshots.save_snapshot_unless_finished(record(payload), fence);
  if (!saved || !*saved) give_back(std::move(payload));
  if (!saved) co_return Err(std::move(saved).error());
  if (!*saved) co_return std::optional<SharedBytes>();
  co_return taken;
}

std::optional<HintReceiver> TaskClaimStore::subscribe_wakeups() { return std::nullopt; }

Async<StoreResult<bool>> TaskClaimStore::holds_settled_write(std::string_view, const SettleMark&) { co_return false; }

Async<StoreResult<bool>> TaskClaimStore::mend_join_hints(const std::vector<JoinHint>&) { co_return false; }

Async<StoreStatus> TaskClaimStore::ping() { co_return StoreStatus(); }

Async<StoreResult<std::optional<UtcInstant>>> TaskClaimStore::next_due_time(const std::vector<std::string>&,
                                                                           const std::vector<DefinitionHash>&) {
  co_return std::optional<UtcInstant>{};
}

SettleMark SettleMark::fresh() {
  SettleMark mark;
  // The 16 bytes are filled as two 8-byte random words, so the loop depends on the size being a
  // multiple of 8.
  for (std::size_t i = 0; i < mark.bytes.size(); i += 8) {
    const std::uint64_t word = crypto::fast_random_u64();
    std::memcpy(mark.bytes.data() + i, &word, 8);
  }
  return mark;
}

SettleMark SettleMark::first_of_two() const {
  SettleMark first = *this;
  // Flipping the low bit of the last byte is deterministic, so every retry derives the same first
  // mark. That mark always differs from the settle's own, and applying the flip twice gives the
  // original back.
  first.bytes.back() ^= 0x01;
  return first;
}

ClaimFence ClaimFence::over(std::string worker_id, TaskId task_id, Incarnation incarnation,
                            const WorkflowSnapshot& seen, std::optional<std::int64_t> stored_version) {
  // The aggregate order follows the field declarations. When `seen` is not in progress, position,
  // last completed task and count keep their defaults.
  ClaimFence fence{std::move(worker_id), task_id, {}, std::nullopt, 0, stored_version, incarnation, std::nullopt};
  if (const auto* state = seen.state.get_if<WorkflowSnapshotState::InProgress>()) {
    fence.position = state->position;
    fence.last_completed_task_id = state->last_completed_task_id;
    fence.completed_count = state->completed_tasks.size();
  }
  return fence;
}

bool ClaimFence::matches(const WorkflowSnapshot& stored, Incarnation of) const {
  const auto* state = stored.state.get_if<WorkflowSnapshotState::InProgress>();
  // Completed tasks are compared by count only. A stored state that is not in progress, or an
  // instance of another incarnation, never matches.
  return of == incarnation && state && state->position == position && state->last_completed_task_id == last_completed_task_id &&
         state->completed_tasks.size() == completed_count;
}

Async<StoreResult<std::vector<AvailableTask>>> TaskClaimStore::find_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  auto found = co_await find_available_tasks(worker_id, limit, aging_interval, worker_tags);
  if (!found) co_return found;
  // The filtering happens after the limit. A poll with limit 5 that finds two tasks of other
  // definitions returns 3, even when more runnable tasks exist. An empty hash list removes every
  // task.
  std::erase_if(*found, [&](const AvailableTask& task) {
    return std::find(definition_hashes.begin(), definition_hashes.end(), task.definition_hash) ==
           definition_hashes.end();
  });
  co_return found;
}

Async<StoreResult<NotedSave>> SnapshotStore::save_snapshot_unless_finished_noting_requests(
    const WorkflowSnapshot& snapshot, RunFence* fence) {
  auto written = co_await save_snapshot_unless_finished(snapshot, fence);
  if (!written) co_return Err(std::move(written).error());
  // This default never looks for requests, so it always reports that some may wait.
  co_return NotedSave{.written = *written, .requests_may_wait = true};
}

namespace {

template <class Mark>
Async<StoreResult<bool>> default_check(SnapshotStore& snapshots, SignalStore& signals, std::string_view instance_id,
                                       SignalKind kind, Mark mark) {
  auto request = co_await signals.get_signal(instance_id, kind);
  if (!request) co_return Err(std::move(request).error());
  if (!request->has_value()) co_return false;
  auto snapshot = co_await snapshots.load_snapshot(instance_id);
  if (!snapshot) co_return Err(std::move(snapshot).error());
  // A request that does not apply stays stored, and the answer is false.
  if (!request_applies_to(kind, snapshot->state)) co_return false;
  mark(*snapshot, **request);
  // The request is cleared only after the save succeeds, so a failed save leaves it pending for a
  // later check.
  if (auto saved = co_await snapshots.save_snapshot(*snapshot); !saved) co_return Err(std::move(saved).error());
  if (auto cleared = co_await signals.clear_signal(instance_id, kind); !cleared) {
    co_return Err(std::move(cleared).error());
  }
  co_return true;
}

}  // namespace

Async<StoreResult<bool>> default_check_and_cancel(SnapshotStore& snapshots, SignalStore& signals,
                                                  std::string_view instance_id,
                                                  std::optional<TaskId> interrupted_at_task) {
  // The lambda is copied into the coroutine frame, but instance_id is only a view: the caller
  // keeps its text alive until the result is awaited.
  return default_check(snapshots, signals, instance_id, SignalKind::Cancel,
                       [interrupted_at_task](WorkflowSnapshot& s, const SignalRequest& r) {
                         s.mark_cancelled(r.reason, r.requested_by, interrupted_task(s, interrupted_at_task));
                       });
}

Async<StoreResult<bool>> default_check_and_pause(SnapshotStore& snapshots, SignalStore& signals,
                                                 std::string_view instance_id) {
  return default_check(snapshots, signals, instance_id, SignalKind::Pause,
                       [](WorkflowSnapshot& s, const SignalRequest& r) {
                         s.mark_paused(PauseRequest{r.reason, r.requested_by, r.requested_at});
                       });
}

Async<StoreResult<std::vector<AvailableTask>>> Store::find_and_claim_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
    std::optional<Duration>) {
  // The ttl is ignored. No task comes back with `claimed` set.
  return find_runnable_tasks(worker_id, limit, aging_interval, worker_tags, definition_hashes);
}

Async<StoreResult<SettledSave>> TaskClaimStore::settle_claimed_snapshot(const WorkflowSnapshot& snapshot,
                                                                        ClaimFence& fence,
                                                                        const std::vector<TaskResult>& outputs,
                                                                        ClaimAfterSave after) {
  auto saved = co_await save_claimed_snapshot(snapshot, fence, outputs);
  if (!saved) co_return Err(std::move(saved).error());
  // When the fence failed, nothing is released.
  if (!*saved) co_return SettledSave{false, true};
  // This default cannot learn the version it wrote, so the version is dropped and later fenced
  // writes are checked by state fields alone.
  fence.stored_version.reset();
  if (after == ClaimAfterSave::Keep) co_return SettledSave{true, true};
  // A failed release is answered as an error even though the save was stored.
  auto released = co_await release_task_claim(snapshot.instance_id, fence.task_id, fence.worker_id, fence.incarnation);
  if (!released) co_return Err(std::move(released).error());
  co_return SettledSave{true, true};
}

Async<StoreResult<SettledSave>> TaskClaimStore::settle_finishing_snapshot(const WorkflowSnapshot& last_in_progress,
                                                                          const WorkflowSnapshot& finished,
                                                                          ClaimFence& fence,
                                                                          const std::vector<TaskResult>& outputs) {
  // The version that finishes the instance carries the settle's mark: a
  // store that holds it holds the whole write. The first carries a mark of
  // its own.
  const std::optional<SettleMark> mark = fence.mark;
  // The first write carries the derived mark. The original is put back before any early return.
  if (mark) fence.mark = mark->first_of_two();
  auto kept = co_await settle_claimed_snapshot(last_in_progress, fence, outputs, ClaimAfterSave::Keep);
  // The lookup happens only when the fence failed and the settle has a mark. It asks by
  // fence.mark, the first write's mark.
  if (kept && !kept->written && mark) {
    // An earlier attempt at this settle may have stored the first write and
    // lost its answer: its mark tells. The version it wrote is unknown, so
    // the second write is fenced by the state.
    auto stored_before = co_await holds_settled_write(last_in_progress.instance_id, *fence.mark);
    if (!stored_before) kept = Err(std::move(stored_before).error());
    // The first write was stored by an earlier attempt. It counts as written, and because its
    // version is unknown, the version is dropped.
    if (kept && *stored_before) {
      fence.stored_version.reset();
      kept->written = true;
    }
  }
  if (!kept || !kept->written) {
    // Restoring the original mark leaves the caller's fence as a retry needs it.
    fence.mark = mark;
    co_return kept;
  }
  // The second save is fenced by the state the first one wrote.
  ClaimFence second =
      ClaimFence::over(fence.worker_id, fence.task_id, fence.incarnation, last_in_progress, fence.stored_version);
  second.mark = mark;
  fence = std::move(second);
  // The outputs were already recorded with the first write.
  const std::vector<TaskResult> none;
  auto done = co_await settle_claimed_snapshot(finished, fence, none, ClaimAfterSave::Release);
  // An error or a successful second write ends here. settle_claimed_snapshot has already released
  // the claim on the successful path.
  if (!done || done->written) co_return done;
  // Not finished by this write: an earlier attempt at this settle finished
  // it (its answer lost), or a request waits, or another writer came in
  // between. Either way the task's result is stored; the claim is let go
  // of, so that whoever applies a request is not kept waiting for its lease.
  if (mark) {
    // This lookup uses the original mark, which only the finishing write carries. If it is held,
    // an earlier attempt finished the instance.
    auto finished_before = co_await holds_settled_write(finished.instance_id, *mark);
    if (!finished_before) co_return Err(std::move(finished_before).error());
    if (*finished_before) co_return SettledSave{.written = true, .requests_may_wait = true};
  }
  (void)co_await release_task_claim(last_in_progress.instance_id, fence.task_id, fence.worker_id, fence.incarnation);
  co_return SettledSave{.written = true, .requests_may_wait = true, .held_for_request = true};
}

}  // namespace tamzel::persistence
