/*
 * Pairs a kind tag with shared handles to one store. store_ reaches the chosen store through the
 * Store interface. memory_ also keeps the in-memory store under its concrete type, so callers can
 * reach what the interface does not offer. The constructor is private, so the two static factories
 * are the only way to build one. Callers read kind() to know whether in_memory_store() gives a
 * store, and use chosen() or chosen_handle() to reach the store directly.
 */
#pragma once
// The backend choice held by the Python layer and the worker: the in-memory
// store or a connected PostgreSQL store, each shared by reference counting
// (copying the choice copies the handle, never the store).
//
// As a store it forwards every operation unchanged to the chosen store, the
// two check operations included: applying a pause or cancel must be the
// store's own atomic step (one transaction on PostgreSQL), never a separate
// read, change and save that a concurrent writer could interleave with.
// Wake-up subscriptions are the chosen store's too. The
// worker is built over this choice; the durable engine and the client branch on
// kind() once per call and use the chosen store itself.
#include <memory>

#include "persistence/backend.hpp"
#include "persistence/in_memory.hpp"

namespace tamzel::persistence {

// final, so no subclass can change how the operations below reach the chosen store.
class BackendKind final : public Store {
 public:
  // Tells which handles this object carries: for Postgres, memory_ is null.
  enum class Kind { InMemory, Postgres };

  // Takes the in-memory store under its concrete type, which lets in_memory_store() hand it back
  // later; the postgres factory keeps no such typed handle.
  static BackendKind in_memory(std::shared_ptr<InMemoryBackend> store);
  // `store` is the connected PostgreSQL store (the postgres component's
  // PostgresBackend); this component does not need its concrete type.
  static BackendKind postgres(std::shared_ptr<Store> store);

  // Check this before calling in_memory_store(), which gives null for the Postgres choice.
  Kind kind() const { return kind_; }
  // The in-memory store, or null for the PostgreSQL choice.
  InMemoryBackend* in_memory_store() const { return memory_.get(); }
  // The chosen store itself, with its own check operations.
  Store& chosen() const { return *store_; }
  // A reference to the held shared_ptr. Copy it to share ownership of the store beyond this
  // object's life; the reference itself stays valid only while this object does.
  const std::shared_ptr<Store>& chosen_handle() const { return store_; }

  Async<StoreStatus> save_snapshot(const WorkflowSnapshot& snapshot) override;
  Async<StoreResult<WorkflowSnapshot>> load_snapshot(std::string_view instance_id) override;
  Async<StoreStatus> delete_snapshot(std::string_view instance_id) override;
  Async<StoreStatus> save_task_result(std::string_view instance_id, TaskId task_id, SharedBytes output) override;
  // Default arguments on these overrides are picked by the static type of the call. A call through
  // BackendKind uses the ones written here, and a call through a Store& uses those declared on
  // Store.
  Async<StoreResult<bool>> save_task_results(std::string_view instance_id, const std::vector<TaskResult>& results,
                                             RunFence* fence = nullptr) override;
  // The two size checks are plain const calls that return a status directly, not Async ones, so
  // they can be used without awaiting.
  StoreStatus check_snapshot_size(const WorkflowSnapshot& snapshot) const override;
  StoreStatus check_result_size(const WorkflowSnapshot& snapshot, TaskId task_id, std::string_view what,
                                const SharedBytes& result, const ValueCopies& copies = {}) const override;
  Async<StoreResult<bool>> insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                                     RunFence* fence = nullptr) override;
  Async<StoreResult<bool>> save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                         RunFence* fence = nullptr) override;
  Async<StoreResult<NotedSave>> save_snapshot_unless_finished_noting_requests(const WorkflowSnapshot& snapshot,
                                                                              RunFence* fence = nullptr) override;
  Async<StoreResult<WorkflowSnapshot>> load_snapshot_fenced(std::string_view instance_id, RunFence& fence) override;
  Async<StoreResult<bool>> holds_run_write(std::string_view instance_id, const WorkflowSnapshot* written,
                                           RunFence& fence) override;
  Async<StoreResult<std::optional<WorkflowSnapshot>>> find_snapshot(std::string_view instance_id) override;
  Async<StoreResult<std::optional<SharedBytes>>> load_task_result(std::string_view instance_id,
                                                                  TaskId task_id) override;
  Async<StoreStatus> store_signal(std::string_view instance_id, SignalKind kind, SignalRequest request) override;
  Async<StoreResult<std::optional<SignalRequest>>> get_signal(std::string_view instance_id,
                                                              SignalKind kind) override;
  Async<StoreStatus> clear_signal(std::string_view instance_id, SignalKind kind) override;
  // Listed as overrides like every other operation, so a call on this object reaches the chosen
  // store's own version of the check rather than one assembled here.
  Async<StoreResult<bool>> check_and_cancel(std::string_view instance_id,
                                            std::optional<TaskId> interrupted_at_task) override;
  Async<StoreResult<bool>> check_and_pause(std::string_view instance_id) override;
  Async<StoreResult<std::optional<SignalKind>>> check_and_apply_requests(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
      const RunFence* fence = nullptr) override;
  Async<StoreResult<WorkflowSnapshot>> unpause(std::string_view instance_id) override;
  Async<StoreStatus> send_event(std::string_view instance_id, std::string_view signal_name,
                                SharedBytes payload) override;
  Async<StoreResult<std::optional<SharedBytes>>> consume_event(std::string_view instance_id,
                                                               std::string_view signal_name) override;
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
  Async<StoreResult<bool>> take_buffered_event(std::string_view instance_id,
                                               const ExecutionPosition::AtSignal& wait) override;
  Async<StoreResult<std::optional<SignalKind>>> apply_requests_unless_claimed(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
      std::optional<ClaimHolder> holder) override;
  Async<StoreResult<std::optional<ClaimedState>>> claim_and_load(std::string_view instance_id, TaskId task_id,
                                                                  std::string_view worker_id,
                                                                  std::optional<Duration> ttl) override;
  Async<StoreResult<std::vector<AvailableTask>>> find_and_claim_runnable_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
      std::optional<Duration> ttl) override;
  Async<StoreResult<SettledSave>> settle_claimed_snapshot(const WorkflowSnapshot& snapshot, ClaimFence& fence,
                                                          const std::vector<TaskResult>& outputs,
                                                          ClaimAfterSave after) override;
  Async<StoreResult<SettledSave>> settle_finishing_snapshot(const WorkflowSnapshot& last_in_progress,
                                                            const WorkflowSnapshot& finished, ClaimFence& fence,
                                                            const std::vector<TaskResult>& outputs) override;
  Async<StoreResult<bool>> mend_join_hints(const std::vector<JoinHint>& joins) override;
  Async<StoreStatus> ping() override;
  Async<StoreResult<std::optional<UtcInstant>>> next_due_time(
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) override;
  Async<StoreResult<bool>> holds_settled_write(std::string_view instance_id, const SettleMark& mark) override;
  // Returns at once rather than as Async, giving whatever receiver the chosen store hands out.
  std::optional<HintReceiver> subscribe_wakeups() override;

 private:
  // Private, so only the two factories can pair a kind with handles, keeping kind_ in step with
  // which handles are set.
  BackendKind(Kind kind, std::shared_ptr<Store> store, std::shared_ptr<InMemoryBackend> memory)
      : kind_(kind), store_(std::move(store)), memory_(std::move(memory)) {}

  // Fixed by the factory that built the object; copying the object copies the tag along with the
  // handles.
  Kind kind_;
  // The handle through which chosen() and chosen_handle() reach the store.
  std::shared_ptr<Store> store_;
  // Set for the InMemory choice, and null for Postgres, as in_memory_store() reports.
  std::shared_ptr<InMemoryBackend> memory_;
};

}  // namespace tamzel::persistence
