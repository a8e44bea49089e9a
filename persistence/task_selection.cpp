// The in-memory store's task search. Nothing else in this store runs on a
// clock, so the search also does the timed housekeeping: it drops expired
// leases and moves on instances whose delay is due or whose awaited signal
// has arrived or timed out, before it picks the runnable tasks.
//
// Lock order, never another: `claims` alone (with `lapsed_holders` inside
// it, innermost); then `snapshots`, `signals`,
// `events` read together; then `snapshots` and `events` written (only when
// something is due), with `task_results` innermost when a wait that ends the
// workflow completes an instance; then `snapshots`, `claims`, `signals` read
// together. No other operation waits for `snapshots` while holding one of
// the others, nor takes another lock while holding `task_results`, so the
// nesting cannot deadlock.
#include <algorithm>
#include <iterator>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "core/base/try.hpp"
#include "core/model/current_task.hpp"
#include "core/model/task.hpp"
#include "persistence/due_time.hpp"
#include "persistence/in_memory.hpp"
#include "core/graph/waits.hpp"

namespace tamzel::persistence {

namespace {

using InProgress = WorkflowSnapshotState::InProgress;
using AtDelay = ExecutionPosition::AtDelay;
using AtSignal = ExecutionPosition::AtSignal;

bool has_pending_request(const InMemoryBackend::SignalMap& signals, std::string_view instance_id) {
  // Requests are rare: most polls hash no instance id for them.
  if (signals.empty()) return false;
  auto it = signals.find(instance_id);
  return it != signals.end() && it->second.any();
}

bool has_buffered_payload(const InMemoryBackend::EventMap& events, std::string_view instance_id,
                          std::string_view signal_name) {
  auto instance = events.find(instance_id);
  if (instance == events.end()) return false;
  auto queue = instance->second.find(signal_name);
  return queue != instance->second.end() && !queue->second.empty();
}

// The input of the instance's current task: the output of the last completed
// task, or the initial input before any task completed.
std::optional<SharedBytes> current_input(const WorkflowSnapshot& snapshot, const InProgress& state) {
  if (!state.completed_tasks.empty()) return snapshot.get_last_task_output();
  return snapshot.initial_input;
}

// The input a worker would be handed for the task the instance stands at;
// none while the task's retry time is ahead or when it has no input.
std::optional<SharedBytes> ready_input(const WorkflowSnapshot& snapshot, const InProgress& state, TaskId task,
                                       UtcInstant now) {
  if (const TaskRetryState* retry = snapshot.get_retry_state(task); retry && now < retry->next_retry_at) {
    return std::nullopt;
  }
  return current_input(snapshot, state);
}

}  // namespace

StoreResult<std::vector<std::string>> InMemoryBackend::drop_expired_claims(UtcInstant now) {
  TAMZEL_TRY_ASSIGN(auto claims, claims_->write());
  // Most searches find no lease expired: the holders' map is left unlocked.
  std::vector<std::pair<std::string, std::string>> dropped;
  std::erase_if(*claims, [&](const auto& entry) {
    if (!entry.second.expired(now)) return false;
    dropped.emplace_back(entry.first, entry.second.claim.worker_id);
    return true;
  });
  if (!dropped.empty()) {
    TAMZEL_TRY_ASSIGN(auto lapsed, lapsed_holders_->write());
    for (auto& [key, holder] : dropped) lapsed->insert_or_assign(std::move(key), std::move(holder));
  }
  std::vector<std::string> held;
  held.reserve(claims->size());
  for (const auto& [key, lease] : *claims) held.push_back(*lease.claim.instance_id);
  return held;
}

StoreStatus InMemoryBackend::apply_unheld_requests(const std::vector<std::string>& held,
                                                   const std::vector<DefinitionHash>& definition_hashes,
                                                   UtcInstant now) {
  struct Pending {
    std::string instance_id;
    std::optional<TaskId> at_task;
  };
  std::vector<Pending> pending;
  {
    TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
    TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
    for (const auto& [instance_id, requests] : *signals) {
      if (!requests.any()) continue;
      // A worker holding the instance applies the request itself, once its
      // task has settled.
      if (std::find(held.begin(), held.end(), instance_id) != held.end()) continue;
      auto it = snapshots->find(instance_id);
      if (it == snapshots->end()) continue;
      // A cancel also reaches a paused instance, which nobody runs.
      const ExecutionPosition* position = it->second.state.position();
      const bool paused = it->second.state.is<WorkflowSnapshotState::Paused>();
      if (!position || (paused && !requests.cancel) ||
          std::find(definition_hashes.begin(), definition_hashes.end(), it->second.definition_hash) ==
              definition_hashes.end()) {
        continue;
      }
      pending.push_back({instance_id, current_task(*position)});
    }
  }
  // Decided again under the snapshots' lock, with the leases as they are
  // then: a worker may have claimed the instance since `held` was read, and
  // then applies the request itself once its task has settled. A cancel
  // goes first, as before a task.
  for (const Pending& p : pending) {
    TAMZEL_TRY(apply_requests_unless_claimed_now(p.instance_id, p.at_task, std::nullopt, now));
  }
  return {};
}

StoreResult<std::vector<AvailableTask>> InMemoryBackend::search(std::string_view worker_id, std::size_t limit,
                                                                Duration aging_interval,
                                                                const std::vector<std::string>& worker_tags,
                                                                const std::vector<DefinitionHash>* definition_hashes,
                                                                UtcInstant now) {
  TAMZEL_TRY_ASSIGN(std::vector<std::string> held, drop_expired_claims(now));
  if (definition_hashes) TAMZEL_TRY(apply_unheld_requests(held, *definition_hashes, now));
  TAMZEL_TRY_ASSIGN(DueWaits due, scan_due_waits(now));
  TAMZEL_TRY(advance_due_waits(due, now));
  return select_tasks(worker_id, limit, aging_interval, worker_tags, definition_hashes, now);
}

StoreResult<NotedSave> InMemoryBackend::save_claimed_snapshot_now(const WorkflowSnapshot& snapshot,
                                                                  const ClaimFence& fence,
                                                                  const std::vector<TaskResult>& outputs,
                                                                  UtcInstant now) {
  const NotedSave unwritten{.written = false};
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  auto it = snapshots->find(snapshot.instance_id);
  if (it == snapshots->end() || !fence.matches(it->second, it->second.incarnation)) return unwritten;
  {
    // Nested inside `snapshots`, as the task search nests them.
    TAMZEL_TRY_ASSIGN(auto claims, claims_->read());
    auto lease = claims->find(claim_key(snapshot.instance_id, fence.task_id));
    if (lease == claims->end() || lease->second.claim.worker_id != fence.worker_id) return unwritten;
  }
  if (snapshot.state.is<WorkflowSnapshotState::Completed>()) {
    // A request that waits is applied before the instance can finish (a
    // request is stored under `snapshots`, so none comes in between).
    TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
    if (has_pending_request(*signals, snapshot.instance_id)) return unwritten;
  }
  if (snapshot.state.completed_tasks() == nullptr) {
    // The finished snapshot carries no results: the stored ones and those
    // this save records stay readable beside it.
    CompletedTasks kept;
    if (const CompletedTasks* stored = it->second.state.completed_tasks()) kept = *stored;
    for (const TaskResult& output : outputs) kept.insert_or_assign(output.task_id, output);
    if (!kept.empty()) {
      TAMZEL_TRY_ASSIGN(auto results, task_results_->write());
      results->insert_or_assign(snapshot.instance_id, std::move(kept));
    }
  }
  it->second = snapshot;
  NotedSave saved{.written = true};
  // An event sent while the task ran ends the wait the instance parks at in
  // this same step, so the instance never rests there with a payload
  // waiting for it; a request that waits is applied first, at the wait.
  if (const AtSignal* wait = snapshot.signal_wait()) {
    TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
    if (!has_pending_request(*signals, snapshot.instance_id)) {
      TAMZEL_TRY_ASSIGN(saved.took_event, end_wait_with_oldest(it->second, *wait, now));
      if (saved.took_event) saved.written_instead = std::make_shared<WorkflowSnapshot>(it->second);
    }
  }
  announce(it->second);
  return saved;
}

StoreResult<SettledSave> InMemoryBackend::settle_claimed_snapshot_now(const WorkflowSnapshot& snapshot,
                                                                    ClaimFence& fence,
                                                                    const std::vector<TaskResult>& outputs,
                                                                    ClaimAfterSave after, UtcInstant now) {
  TAMZEL_TRY_ASSIGN(SettledSave saved, save_claimed_snapshot_now(snapshot, fence, outputs, now));
  if (!saved.written) return saved;
  // This store keeps no versions for the fence to stand on.
  fence.stored_version.reset();
  if (after == ClaimAfterSave::Release) {
    TAMZEL_TRY(release_task_claim_now(snapshot.instance_id, fence.task_id, fence.worker_id, fence.incarnation));
  }
  return saved;
}

StoreResult<bool> InMemoryBackend::end_wait_with_oldest(WorkflowSnapshot& stored, ExecutionPosition::AtSignal wait,
                                                        UtcInstant now) {
  TAMZEL_TRY_ASSIGN(auto events, events_->write());
  std::optional<SharedBytes> payload = take_oldest_event(*events, stored.instance_id, wait.signal_name);
  if (!payload) return false;
  if (auto final_output = graph::end_signal_wait(stored, wait, or_empty(std::move(*payload)), now)) {
    TAMZEL_TRY(complete_in_place(stored, std::move(*final_output), now));
  }
  return true;
}

StoreResult<bool> InMemoryBackend::take_buffered_event_now(std::string_view instance_id,
                                                           const ExecutionPosition::AtSignal& wait, UtcInstant now) {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  auto it = snapshots->find(instance_id);
  if (it == snapshots->end()) return false;
  const auto* state = it->second.state.get_if<InProgress>();
  if (!state || !(state->position == ExecutionPosition(wait))) return false;
  TAMZEL_TRY_ASSIGN(const bool taken, end_wait_with_oldest(it->second, wait, now));
  if (taken) announce(it->second);
  return taken;
}

StoreResult<InMemoryBackend::DueWaits> InMemoryBackend::scan_due_waits(UtcInstant now) const {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
  TAMZEL_TRY_ASSIGN(auto events, events_->read());
  DueWaits due;
  for (const auto& [instance_id, snapshot] : *snapshots) {
    const auto* state = snapshot.state.get_if<InProgress>();
    // Most instances stand at a task: nothing to move on, nothing to look up.
    if (!state || current_task(state->position)) continue;
    // A pending request is applied before the instance moves on.
    if (has_pending_request(*signals, instance_id)) continue;
    if (const auto* delay = state->position.get_if<AtDelay>()) {
      if (now >= delay->wake_at) due.delays.push_back({instance_id, state->position, snapshot.incarnation});
    } else if (const auto* wait = state->position.get_if<AtSignal>()) {
      if (has_buffered_payload(*events, instance_id, wait->signal_name)) {
        due.arrived_signals.push_back({instance_id, state->position, snapshot.incarnation});
      } else if (wait->wake_at && now >= *wait->wake_at) {
        due.timed_out_signals.push_back({instance_id, state->position, snapshot.incarnation});
      }
    }
  }
  return due;
}

StoreStatus InMemoryBackend::advance_due_waits(const DueWaits& due, UtcInstant now) {
  if (due.empty()) return {};
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->write());
  TAMZEL_TRY_ASSIGN(auto signals, signals_->read());
  // No lock was held since the scan: another caller may have finished,
  // paused, moved on or deleted the instance, or asked for a pause or
  // cancel, which is applied before the instance moves on. Only one still
  // parked exactly where the scan saw it, with nothing asked of it, is
  // advanced; anything else would finish an instance twice or overwrite its
  // outcome.
  auto still_parked = [&](const DueWait& wait) -> WorkflowSnapshot* {
    auto it = snapshots->find(wait.instance_id);
    if (it == snapshots->end() || has_pending_request(*signals, wait.instance_id)) return nullptr;
    if (it->second.incarnation != wait.incarnation) return nullptr;
    const auto* state = it->second.state.get_if<InProgress>();
    return state && state->position == wait.position ? &it->second : nullptr;
  };

  for (const DueWait& wait : due.delays) {
    WorkflowSnapshot* snapshot = still_parked(wait);
    if (!snapshot) continue;
    if (auto final_output = graph::pass_due_delay(*snapshot, *wait.position.get_if<AtDelay>(), now)) {
      TAMZEL_TRY(complete_in_place(*snapshot, std::move(*final_output), now));
    } else {
      announce(*snapshot);
    }
  }

  for (const DueWait& wait : due.arrived_signals) {
    WorkflowSnapshot* snapshot = still_parked(wait);
    // The payload is taken only for an instance that still waits for it;
    // otherwise it stays buffered for whoever waits for that name next. The
    // event the scan saw may have been taken since by whoever records it:
    // the wait is then theirs to end, with that event, not this search's
    // with nothing.
    if (!snapshot) continue;
    TAMZEL_TRY_ASSIGN(const bool taken, end_wait_with_oldest(*snapshot, *wait.position.get_if<AtSignal>(), now));
    if (taken) announce(*snapshot);
  }

  for (const DueWait& wait : due.timed_out_signals) {
    WorkflowSnapshot* snapshot = still_parked(wait);
    if (!snapshot) continue;
    if (auto final_output = graph::end_signal_wait(*snapshot, *wait.position.get_if<AtSignal>(), empty_bytes(), now)) {
      TAMZEL_TRY(complete_in_place(*snapshot, std::move(*final_output), now));
    }
    announce(*snapshot);
  }
  return {};
}

StoreResult<std::vector<AvailableTask>> InMemoryBackend::select_tasks(std::string_view worker_id, std::size_t limit,
                                                                      Duration aging_interval,
                                                                      const std::vector<std::string>& worker_tags,
                                                                      const std::vector<DefinitionHash>* definition_hashes,
                                                                      UtcInstant now) const {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  TAMZEL_TRY_ASSIGN(auto claims, claims_->read());
  TAMZEL_TRY_ASSIGN(auto signals, signals_->read());

  // Only the tasks handed out are copied out of the map; the others are
  // ranked by reference, so a poll over many instances copies no snapshot
  // it does not offer.
  struct Candidate {
    const std::string* instance_id;
    const WorkflowSnapshot* snapshot;
    TaskId task;
    SharedBytes input;
    bool failed_here;
    double aged_priority;
    std::size_t scanned;  // scan order, which equal keys keep
  };
  // An interval under a second (zero included) ages as one second.
  const double aging_secs = std::max(1.0, static_cast<double>(aging_interval.as_millis()) / 1000.0);
  const double now_secs = static_cast<double>(now.unix_secs());

  std::unordered_set<std::string_view> leased;
  leased.reserve(claims->size());
  for (const auto& [key, lease] : *claims) leased.insert(*lease.claim.instance_id);

  std::vector<Candidate> candidates;
  for (const auto& [instance_id, snapshot] : *snapshots) {
    const auto* state = snapshot.state.get_if<InProgress>();
    if (!state || has_pending_request(*signals, instance_id)) continue;
    // At a task, or at a fork's join, whose task is next.
    const std::optional<TaskId> at = current_task(state->position);
    if (!at) continue;
    const TaskId task = *at;
    if (definition_hashes && std::find(definition_hashes->begin(), definition_hashes->end(),
                                       snapshot.definition_hash) == definition_hashes->end()) {
      continue;
    }
    // Any lease blocks the task; expired ones were dropped at the start.
    // Leases are few: only an instance that holds one has its key built.
    if (leased.contains(instance_id) && claims->contains(claim_key(instance_id, task))) continue;
    // A task that has its result but was never moved on from (its worker
    // stopped in between) is offered to workers of its definition, which
    // finish it.
    if (!definition_hashes && state->completed_tasks.contains(task)) continue;
    if (!tags_allow(snapshot.task_tags, worker_tags)) continue;
    std::optional<SharedBytes> input = ready_input(snapshot, *state, task, now);
    if (!input) continue;

    const double priority = snapshot.task_priority.value_or(kDefaultPriority);
    const double waited = now_secs - static_cast<double>(snapshot.updated_at);
    candidates.push_back({&instance_id, &snapshot, task, std::move(*input),
                          snapshot.has_failed_on_worker(task, worker_id), priority - waited / aging_secs,
                          candidates.size()});
  }

  // A task that last failed on this worker goes to other workers first;
  // otherwise the lowest priority number wins, one step per aging interval
  // waited, so low-priority work is not starved.
  const auto better = [](const Candidate& a, const Candidate& b) {
    if (a.failed_here != b.failed_here) return !a.failed_here;
    if (a.aged_priority != b.aged_priority) return a.aged_priority < b.aged_priority;
    return a.scanned < b.scanned;
  };
  const std::size_t kept = std::min(limit, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end(),
                    better);

  std::vector<AvailableTask> tasks;
  tasks.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    Candidate& c = candidates[i];
    tasks.push_back(AvailableTask{std::make_shared<const std::string>(*c.instance_id), c.task,
                                  c.snapshot->definition_hash, std::move(c.input), std::nullopt,
                                  std::make_shared<const WorkflowSnapshot>(*c.snapshot), nullptr});
  }
  return tasks;
}

StoreResult<std::optional<UtcInstant>> InMemoryBackend::next_due_time_now(
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
    UtcInstant now) const {
  TAMZEL_TRY_ASSIGN(auto snapshots, snapshots_->read());
  std::optional<UtcInstant> earliest;
  const auto served = [&](const WorkflowSnapshot& snapshot) {
    return std::find(definition_hashes.begin(), definition_hashes.end(), snapshot.definition_hash) !=
               definition_hashes.end() &&
           tags_allow(snapshot.task_tags, worker_tags);
  };
  // Ahead, and sooner than any found yet: checked before `served`, the
  // dearer test.
  const auto sooner = [&](const std::optional<UtcInstant>& due) {
    return due && *due > now && (!earliest || *due < *earliest);
  };
  for (const auto& [instance_id, snapshot] : *snapshots) {
    const std::optional<UtcInstant> due = due_time(snapshot);
    if (sooner(due) && served(snapshot)) earliest = due;
  }
  // A lease that runs out hands its instance back: its task runs again, or
  // a request waiting for its holder (one that died) is applied then.
  TAMZEL_TRY_ASSIGN(auto claims, claims_->read());
  for (const auto& [key, lease] : *claims) {
    if (!sooner(lease.ends_at)) continue;
    auto it = snapshots->find(*lease.claim.instance_id);
    if (it != snapshots->end() && it->second.state.is<InProgress>() && served(it->second)) earliest = lease.ends_at;
  }
  return earliest;
}

}  // namespace tamzel::persistence
