#pragma once
// The in-memory store: every instance's snapshot, the outputs of finished
// instances, pending lifecycle requests, buffered signal payloads and worker
// leases, kept in process memory for tests and single-process use.
//
// Five maps, each behind its own reader-writer lock. Each (map, lock) pair is
// shared by reference counting, so a copy of the store is the same store:
// every engine, client and worker built from one backend object sees the same
// instances. The locks are the only synchronisation; each is held only for
// the operation's own map work. `snapshots` is taken before any other map
// where several are needed (a delete takes the others one at a time while
// holding it), and the task search takes `snapshots` before the others
// (task_selection.cpp gives its order).
//
// No operation waits for I/O, so every operation is offered twice: as a plain
// synchronous member (`..._now`) that the Python layer calls directly on its
// own thread, and as the asynchronous store interface, a thin wrapper over the
// same member. Members that read the clock take `now` last, defaulted, so
// tests can pin it. The store writes no log output.
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "persistence/backend.hpp"
#include "persistence/guarded.hpp"

namespace tamzel::persistence {

// Lets text-keyed maps be searched with a string_view without building a
// std::string for every lookup.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

class InMemoryBackend final : public Store {
 public:
  // Pending lifecycle requests of one instance, at most one per kind.
  struct PendingRequests {
    std::optional<SignalRequest> cancel;
    std::optional<SignalRequest> pause;

    std::optional<SignalRequest>& of(SignalKind kind) { return kind == SignalKind::Cancel ? cancel : pause; }
    const std::optional<SignalRequest>& of(SignalKind kind) const {
      return kind == SignalKind::Cancel ? cancel : pause;
    }
    bool any() const { return cancel.has_value() || pause.has_value(); }
  };
  // A stored snapshot with the incarnation of the instance it belongs to:
  // drawn when the instance is created, kept by every write that replaces
  // its state (assigning a plain snapshot replaces the state alone).
  struct StoredInstance : WorkflowSnapshot {
    StoredInstance(const WorkflowSnapshot& snapshot, Incarnation incarnation)
        : WorkflowSnapshot(snapshot), incarnation(incarnation) {}
    StoredInstance& operator=(const WorkflowSnapshot& snapshot) {
      WorkflowSnapshot::operator=(snapshot);
      return *this;
    }
    Incarnation incarnation;
  };
  using SnapshotMap = TextMap<StoredInstance>;
  // A lease as granted, with its exact end: the claim record carries whole
  // seconds only, and a lease of a second or two must neither lapse early
  // nor lose the fraction at every extension.
  struct Lease {
    TaskClaim claim;
    std::optional<UtcInstant> ends_at;  // none: never expires

    bool expired(UtcInstant now) const { return ends_at && now >= *ends_at; }
  };
  using ClaimMap = TextMap<Lease>;  // keyed by claim_key
  // The holders of leases a search dropped as expired, keyed by claim_key,
  // until the task is claimed again: the next claimer learns whom it took
  // over from. Locked only inside `claims`, and innermost.
  using LapsedHolderMap = TextMap<std::string>;
  using SignalMap = TextMap<PendingRequests>;
  using EventQueues = TextMap<std::deque<SharedBytes>>;  // by signal name
  using EventMap = TextMap<EventQueues>;
  // Outputs set aside when an instance finishes and its snapshot no longer
  // carries them.
  using TaskResultMap = TextMap<CompletedTasks>;

  // A new store with five empty maps.
  InMemoryBackend();

  // ---- Snapshots -----------------------------------------------------------
  // Stores a copy, replacing any stored one. When the incoming snapshot no
  // longer carries the stored one's task outputs (it completed, failed, or
  // was cancelled out of a paused state) those outputs are set aside first,
  // so load_task_result keeps answering for them.
  StoreStatus save_snapshot_now(const WorkflowSnapshot& snapshot);
  StoreResult<WorkflowSnapshot> load_snapshot_now(std::string_view instance_id) const;
  // The same, with `fence` standing on it.
  StoreResult<WorkflowSnapshot> load_snapshot_fenced_now(std::string_view instance_id, RunFence& fence) const;
  // Whether the stored instance is `written`, of the instance the fence
  // stands on (a store that loses no answers meets this only where a test
  // makes it); the fence then stands on it.
  StoreResult<bool> holds_run_write_now(std::string_view instance_id, const WorkflowSnapshot* written,
                                        RunFence& fence) const;
  // Removes the snapshot with everything else of the instance: the outputs
  // set aside for it, its pending requests, buffered events and leases.
  // NotFound without a snapshot, once whatever else the id had is gone.
  StoreStatus delete_snapshot_now(std::string_view instance_id);
  // Records the output in the stored snapshot (only while it is in progress).
  StoreStatus save_task_result_now(std::string_view instance_id, TaskId task_id, SharedBytes output,
                                   UtcInstant now = UtcInstant::now());
  // Records each output in turn under one hold of the lock, so no reader
  // sees some of them without the others; with `fence`, only over the state
  // it saw (false otherwise).
  StoreResult<bool> save_task_results_now(std::string_view instance_id, const std::vector<TaskResult>& results,
                                          UtcInstant now = UtcInstant::now(), RunFence* fence = nullptr);
  StoreResult<std::optional<SharedBytes>> load_task_result_now(std::string_view instance_id,
                                                                TaskId task_id) const;
  // Stores a copy only when no snapshot is stored under its id; true then.
  StoreResult<bool> insert_snapshot_if_absent_now(const WorkflowSnapshot& snapshot, RunFence* fence = nullptr);
  // save_snapshot_now, unless the stored snapshot is completed, failed or
  // cancelled: then nothing changes and the answer is false. With `fence`,
  // only over a stored state equal to the one the fence saw.
  StoreResult<bool> save_snapshot_unless_finished_now(const WorkflowSnapshot& snapshot, RunFence* fence = nullptr);

  // ---- Lifecycle requests and events --------------------------------------
  // A cancel of a paused instance is applied at once (nobody runs the
  // instance to apply it); every other request accepted is stored.
  StoreStatus store_signal_now(std::string_view instance_id, SignalKind kind, SignalRequest request,
                               UtcInstant now = UtcInstant::now());
  StoreResult<std::optional<SignalRequest>> get_signal_now(std::string_view instance_id, SignalKind kind) const;
  StoreStatus clear_signal_now(std::string_view instance_id, SignalKind kind);
  StoreResult<bool> check_and_cancel_now(std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
                                         UtcInstant now = UtcInstant::now());
  StoreResult<bool> check_and_pause_now(std::string_view instance_id, UtcInstant now = UtcInstant::now());
  // A cancel, else a pause; with `fence`, only of the instance it stands on.
  StoreResult<std::optional<SignalKind>> check_and_apply_requests_now(std::string_view instance_id,
                                                                     std::optional<TaskId> interrupted_at_task,
                                                                     const RunFence* fence,
                                                                     UtcInstant now = UtcInstant::now());
  // A cancel, else a pause, applied only while no live lease on the
  // instance is held but `holder`'s (Store::apply_requests_unless_claimed).
  StoreResult<std::optional<SignalKind>> apply_requests_unless_claimed_now(std::string_view instance_id,
                                                                          std::optional<TaskId> interrupted_at_task,
                                                                          const std::optional<ClaimHolder>& holder,
                                                                          UtcInstant now = UtcInstant::now());
  // A cancel pending for the paused instance is applied instead; otherwise
  // the instance is in progress again where it was paused, and a payload
  // buffered for the wait it stands at ends that wait at once.
  StoreResult<WorkflowSnapshot> unpause_now(std::string_view instance_id, UtcInstant now = UtcInstant::now());
  StoreStatus send_event_now(std::string_view instance_id, std::string_view signal_name, SharedBytes payload);
  StoreResult<std::optional<SharedBytes>> consume_event_now(std::string_view instance_id,
                                                            std::string_view signal_name);
  // Puts a payload back at the head of its buffer: a taken event whose
  // recording could not be saved is the oldest again.
  StoreStatus return_event_now(std::string_view instance_id, std::string_view signal_name, SharedBytes payload);

  // ---- Leases and the task search ------------------------------------------
  StoreResult<std::optional<TaskClaim>> claim_task_now(std::string_view instance_id, TaskId task_id,
                                                       std::string_view worker_id, std::optional<Duration> ttl,
                                                       UtcInstant now = UtcInstant::now());
  // The claim and the snapshot it covers, under the snapshots' lock: no
  // replacement of the instance comes in between.
  StoreResult<std::optional<ClaimedState>> claim_and_load_now(std::string_view instance_id, TaskId task_id,
                                                              std::string_view worker_id, std::optional<Duration> ttl,
                                                              UtcInstant now = UtcInstant::now());
  StoreStatus extend_task_claim_now(std::string_view instance_id, TaskId task_id, std::string_view worker_id,
                                    Duration additional, std::optional<Incarnation> of = std::nullopt);
  StoreStatus release_task_claim_now(std::string_view instance_id, TaskId task_id, std::string_view worker_id,
                                     std::optional<Incarnation> of = std::nullopt);
  // Housekeeping first (expired leases, due delays, arrived or timed-out
  // signal waits), then the runnable tasks this worker may take, best first:
  // tasks that last failed on this worker last, then by priority aged one
  // step per aging interval since the instance's last update.
  StoreResult<std::vector<AvailableTask>> find_available_tasks_now(std::string_view worker_id, std::size_t limit,
                                                                   Duration aging_interval,
                                                                   const std::vector<std::string>& worker_tags,
                                                                   UtcInstant now = UtcInstant::now());
  // The same for a worker of these definitions only; first it also applies
  // the pending requests of instances no live lease holds, so that a pause
  // or cancel reaches an instance that only workers run.
  StoreResult<std::vector<AvailableTask>> find_runnable_tasks_now(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
      UtcInstant now = UtcInstant::now());
  // Under the write lock of `snapshots`, with the lease looked up under
  // `claims` inside it. A save that parks the instance at a signal wait
  // ends it at once with a payload buffered for it (unless a request waits).
  StoreResult<NotedSave> save_claimed_snapshot_now(const WorkflowSnapshot& snapshot, const ClaimFence& fence,
                                                   const std::vector<TaskResult>& outputs,
                                                   UtcInstant now = UtcInstant::now());
  // The save above and, when it wrote and `after` says so, the release of
  // the fence's claim; what the save wrote in place of `snapshot`, if
  // anything, is in the answer.
  StoreResult<SettledSave> settle_claimed_snapshot_now(const WorkflowSnapshot& snapshot, ClaimFence& fence,
                                                       const std::vector<TaskResult>& outputs, ClaimAfterSave after,
                                                       UtcInstant now = UtcInstant::now());
  StoreResult<bool> take_buffered_event_now(std::string_view instance_id, const ExecutionPosition::AtSignal& wait,
                                            UtcInstant now = UtcInstant::now());
  // Under the write lock of `snapshots`, with the buffer looked at under
  // `events` inside it (see SignalStore::park_at_wait).
  StoreResult<WaitPark> park_at_wait_now(const WorkflowSnapshot& parked, std::string_view signal_name,
                                         const EventRecorder& record, RunFence* fence = nullptr);
  // The earliest due time after `now` among the in-progress instances of
  // these definitions whose tags the worker's allow, the end of a lease
  // held on one of them included.
  StoreResult<std::optional<UtcInstant>> next_due_time_now(const std::vector<std::string>& worker_tags,
                                                          const std::vector<DefinitionHash>& definition_hashes,
                                                          UtcInstant now = UtcInstant::now()) const;

  // ---- The store interfaces: the members above, run at the call ----------
  Async<StoreStatus> save_snapshot(const WorkflowSnapshot& snapshot) override;
  Async<StoreResult<WorkflowSnapshot>> load_snapshot(std::string_view instance_id) override;
  Async<StoreResult<WorkflowSnapshot>> load_snapshot_fenced(std::string_view instance_id, RunFence& fence) override;
  Async<StoreResult<bool>> holds_run_write(std::string_view instance_id, const WorkflowSnapshot* written,
                                           RunFence& fence) override;
  Async<StoreStatus> delete_snapshot(std::string_view instance_id) override;
  Async<StoreStatus> save_task_result(std::string_view instance_id, TaskId task_id, SharedBytes output) override;
  Async<StoreResult<bool>> save_task_results(std::string_view instance_id, const std::vector<TaskResult>& results,
                                             RunFence* fence = nullptr) override;
  Async<StoreResult<bool>> insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                                     RunFence* fence = nullptr) override;
  Async<StoreResult<bool>> save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                         RunFence* fence = nullptr) override;
  Async<StoreResult<std::optional<SharedBytes>>> load_task_result(std::string_view instance_id,
                                                                  TaskId task_id) override;
  Async<StoreStatus> store_signal(std::string_view instance_id, SignalKind kind, SignalRequest request) override;
  Async<StoreResult<std::optional<SignalRequest>>> get_signal(std::string_view instance_id,
                                                              SignalKind kind) override;
  Async<StoreStatus> clear_signal(std::string_view instance_id, SignalKind kind) override;
  Async<StoreResult<bool>> check_and_cancel(std::string_view instance_id,
                                            std::optional<TaskId> interrupted_at_task) override;
  Async<StoreResult<bool>> check_and_pause(std::string_view instance_id) override;
  Async<StoreResult<std::optional<SignalKind>>> check_and_apply_requests(std::string_view instance_id,
                                                                        std::optional<TaskId> interrupted_at_task,
                                                                        const RunFence* fence = nullptr) override;
  Async<StoreResult<std::optional<SignalKind>>> apply_requests_unless_claimed(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
      std::optional<ClaimHolder> holder) override;
  Async<StoreResult<WorkflowSnapshot>> unpause(std::string_view instance_id) override;
  Async<StoreStatus> send_event(std::string_view instance_id, std::string_view signal_name,
                                SharedBytes payload) override;
  Async<StoreResult<std::optional<SharedBytes>>> consume_event(std::string_view instance_id,
                                                               std::string_view signal_name) override;
  // The event taken and the recording saved; on a failed save the event is
  // given back at the head of its buffer.
  Async<StoreResult<std::optional<SharedBytes>>> consume_event_and_save(std::string_view instance_id,
                                                                        std::string_view signal_name,
                                                                        EventRecorder record,
                                                                        std::size_t copies = 0,
                                                                        RunFence* fence = nullptr) override;
  Async<StoreResult<WaitPark>> park_at_wait(const WorkflowSnapshot& parked, std::string_view signal_name,
                                            EventRecorder record, std::size_t copies = 0,
                                            RunFence* fence = nullptr) override;
  Async<StoreResult<std::optional<TaskClaim>>> claim_task(std::string_view instance_id, TaskId task_id,
                                                          std::string_view worker_id,
                                                          std::optional<Duration> ttl) override;
  Async<StoreResult<std::optional<ClaimedState>>> claim_and_load(std::string_view instance_id, TaskId task_id,
                                                                  std::string_view worker_id,
                                                                  std::optional<Duration> ttl) override;
  Async<StoreStatus> extend_task_claim(std::string_view instance_id, TaskId task_id, std::string_view worker_id,
                                       Duration additional, std::optional<Incarnation> of = std::nullopt) override;
  Async<StoreStatus> release_task_claim(std::string_view instance_id, TaskId task_id, std::string_view worker_id,
                                        std::optional<Incarnation> of = std::nullopt) override;
  Async<StoreResult<std::vector<AvailableTask>>> find_available_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags) override;
  Async<StoreResult<std::vector<AvailableTask>>> find_runnable_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) override;
  Async<StoreResult<bool>> save_claimed_snapshot(const WorkflowSnapshot& snapshot, const ClaimFence& fence,
                                                 const std::vector<TaskResult>& outputs) override;
  Async<StoreResult<SettledSave>> settle_claimed_snapshot(const WorkflowSnapshot& snapshot, ClaimFence& fence,
                                                          const std::vector<TaskResult>& outputs,
                                                          ClaimAfterSave after) override;
  Async<StoreResult<bool>> take_buffered_event(std::string_view instance_id,
                                               const ExecutionPosition::AtSignal& wait) override;
  // Every write that leaves an instance in progress at a task offers a hint
  // to each subscriber, as the PostgreSQL store announces it; so does one
  // that leaves an instance waiting for a time, with that time. A request
  // stored for an instance in progress, and an event for the signal an
  // instance waits for, offer a hint due at once (look_now_hint): only a
  // poll applies the one and ends the other's wait.
  std::optional<HintReceiver> subscribe_wakeups() override;
  Async<StoreResult<std::optional<UtcInstant>>> next_due_time(
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) override;

 private:
  friend struct InMemoryBackendTestAccess;

  // Instances the search found parked at a wait that is due, with the exact
  // position seen, so the advance touches only instances still parked there.
  struct DueWait {
    std::string instance_id;
    ExecutionPosition position;
    Incarnation incarnation;
  };
  struct DueWaits {
    std::vector<DueWait> delays;            // AtDelay, wake time reached
    std::vector<DueWait> arrived_signals;   // AtSignal, a payload is buffered
    std::vector<DueWait> timed_out_signals; // AtSignal, timeout passed, nothing buffered
    bool empty() const { return delays.empty() && arrived_signals.empty() && timed_out_signals.empty(); }
  };

  // The phases of the task search (task_selection.cpp). Dropping expired
  // leases answers the instances that still hold a live one.
  StoreResult<std::vector<std::string>> drop_expired_claims(UtcInstant now);
  // Applies the pending requests of in-progress instances of these
  // definitions that none of `held` names: a cancel records the current
  // task as interrupted.
  StoreStatus apply_unheld_requests(const std::vector<std::string>& held,
                                    const std::vector<DefinitionHash>& definition_hashes, UtcInstant now);
  StoreResult<std::vector<AvailableTask>> search(std::string_view worker_id, std::size_t limit,
                                                 Duration aging_interval, const std::vector<std::string>& worker_tags,
                                                 const std::vector<DefinitionHash>* definition_hashes,
                                                 UtcInstant now);
  StoreResult<DueWaits> scan_due_waits(UtcInstant now) const;
  StoreStatus advance_due_waits(const DueWaits& due, UtcInstant now);
  // With `definition_hashes`, only instances of those definitions, and also
  // those whose current task already has a result (a worker finishes them).
  StoreResult<std::vector<AvailableTask>> select_tasks(std::string_view worker_id, std::size_t limit,
                                                       Duration aging_interval,
                                                       const std::vector<std::string>& worker_tags,
                                                       const std::vector<DefinitionHash>* definition_hashes,
                                                       UtcInstant now) const;

  // For a claim operation limited to the instance `of`: whether the stored
  // instance is that one, with the snapshots' lock held (for reading) so
  // that it stays so while the claim changes. Without `of`, no lock and a
  // match.
  struct OnInstance {
    bool matches = true;
    std::optional<Guarded<SnapshotMap>::ReadGuard> held;
  };
  StoreResult<OnInstance> hold_instance(std::string_view instance_id, std::optional<Incarnation> of) const;
  // A new instance's incarnation: one no instance of this process had.
  static Incarnation next_incarnation();
  // Stores a copy over `it` (an entry of `snapshots`, held for writing),
  // setting aside the outputs the incoming snapshot no longer carries.
  StoreStatus replace_stored(WorkflowSnapshot& stored, const WorkflowSnapshot& incoming);
  // Stores a copy under its instance id, unless the stored snapshot has
  // finished; whether it was stored. The caller holds the write lock of
  // `snapshots`.
  StoreResult<bool> store_unless_finished(SnapshotMap& snapshots, const WorkflowSnapshot& snapshot,
                                          RunFence* fence = nullptr);
  // Whether a durable run's write under `fence` may replace what is stored
  // for the instance (nothing stored: no).
  static bool fence_admits(const SnapshotMap& snapshots, std::string_view instance_id, const RunFence* fence);

  // Files the outputs the stored snapshot carries as the instance's set-aside
  // outputs, before a snapshot that no longer carries them replaces it. The
  // caller holds the write lock of `snapshots`.
  StoreStatus set_aside_outputs(const WorkflowSnapshot& stored);
  // Completes a stored snapshot in place (the task search finishing a wait
  // that ends the workflow), keeping its outputs readable the same way.
  StoreStatus complete_in_place(WorkflowSnapshot& stored, SharedBytes final_output, UtcInstant now);
  // Ends the signal wait `wait`, at which the stored snapshot `stored`
  // stands, with the oldest payload buffered for it (completing the
  // instance when the wait ends the workflow); whether one was. The caller
  // holds the write lock of `snapshots`.
  StoreResult<bool> end_wait_with_oldest(WorkflowSnapshot& stored, ExecutionPosition::AtSignal wait, UtcInstant now);

  // One instance's queue of one signal name, made empty when there is none.
  static std::deque<SharedBytes>& event_queue(EventMap& events, std::string_view instance_id,
                                              std::string_view signal_name);
  // The oldest payload of one queue, none when there is none; removes the
  // queue and the instance's entry when they are left empty.
  static std::optional<SharedBytes> take_oldest_event(EventMap& events, std::string_view instance_id,
                                                      std::string_view signal_name);

  // Offers the hint a snapshot announces (persistence/wakeup_hints.hpp) to
  // the subscribers; announce_unheld, the hint of an instance nobody holds
  // (unheld_hint).
  void announce(const WorkflowSnapshot& snapshot) const;
  void announce_unheld(const WorkflowSnapshot& snapshot) const;
  // Cancels a stored paused instance in place with the request's reason and
  // requester, its results set aside as the cancelled state drops them. The
  // caller holds the write lock of `snapshots`.
  StoreStatus cancel_paused(WorkflowSnapshot& stored, SignalRequest request, UtcInstant now);

  // A check operation: a copy of the pending request of `kind`; none ->
  // false. Then, unless `aside` is given and a lease it stands aside for is
  // held (asked with the claims read under the snapshots' lock, as a
  // worker's fenced save reads them), or the stored instance is not `of`
  // (when given), the stored snapshot marked cancelled (at
  // `interrupted_at_task`) or paused if it is in progress (else false, the
  // request kept), and the request removed.
  StoreResult<bool> check_request(std::string_view instance_id, SignalKind kind,
                                  std::optional<TaskId> interrupted_at_task, UtcInstant now, const StandAside* aside,
                                  std::optional<Incarnation> of = std::nullopt);
  // A pending cancel, else a pending pause, checked as check_request does.
  StoreResult<std::optional<SignalKind>> apply_requests(std::string_view instance_id,
                                                        std::optional<TaskId> interrupted_at_task, UtcInstant now,
                                                        const StandAside* aside, std::optional<Incarnation> of);
  // Whether a live lease on the instance is held but `holder`'s; the caller
  // holds `claims` for reading.
  static bool held_by_another(const ClaimMap& claims, std::string_view instance_id,
                              const std::optional<ClaimHolder>& holder, UtcInstant now);

  std::shared_ptr<Guarded<SnapshotMap>> snapshots_;
  std::shared_ptr<Guarded<ClaimMap>> claims_;
  std::shared_ptr<Guarded<LapsedHolderMap>> lapsed_holders_;
  std::shared_ptr<Guarded<SignalMap>> signals_;
  std::shared_ptr<Guarded<EventMap>> events_;
  std::shared_ptr<Guarded<TaskResultMap>> task_results_;
  std::shared_ptr<WakeupHub> wakeups_;
};

}  // namespace tamzel::persistence
