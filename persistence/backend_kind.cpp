/*
 * Chooses one of two storage backends and gives the rest of the program a single handle to it. Two
 * factories build the handle: in_memory keeps the in-memory store both as the general Store and as
 * its own concrete type, while postgres keeps only the Store and leaves the concrete slot empty.
 * Every operation then forwards to the Store pointer, whichever factory made the handle. The kind
 * therefore decides which store answers a call, but never how the call is passed along.
 */
#include "persistence/backend_kind.hpp"

namespace tamzel::persistence {

BackendKind BackendKind::in_memory(std::shared_ptr<InMemoryBackend> store) {
  // The Store copy is made in its own statement, before the call moves store, so that both
  // arguments share the one object. If the copy were made inside the call, the unspecified order
  // of argument evaluation could move store first and leave one of the two pointers null.
  std::shared_ptr<Store> as_store = store;
  return BackendKind(Kind::InMemory, std::move(as_store), std::move(store));
}

BackendKind BackendKind::postgres(std::shared_ptr<Store> store) {
  // A Postgres store has no in-memory counterpart, so the concrete slot is null and only the Store
  // pointer is set.
  return BackendKind(Kind::Postgres, std::move(store), nullptr);
}

// Forwarding returns the chosen store's own awaitable: the arguments it
// borrows are the caller's, who awaits at once.
Async<StoreStatus> BackendKind::save_snapshot(const WorkflowSnapshot& snapshot) {
  return store_->save_snapshot(snapshot);
}
Async<StoreResult<WorkflowSnapshot>> BackendKind::load_snapshot(std::string_view instance_id) {
  return store_->load_snapshot(instance_id);
}
Async<StoreStatus> BackendKind::delete_snapshot(std::string_view instance_id) {
  return store_->delete_snapshot(instance_id);
}
Async<StoreStatus> BackendKind::save_task_result(std::string_view instance_id, TaskId task_id, SharedBytes output) {
  // The output is taken by value and moved on, so the wrapper keeps no copy of the bytes while the
  // call is under way.
  return store_->save_task_result(instance_id, task_id, std::move(output));
}
Async<StoreResult<bool>> BackendKind::save_task_results(std::string_view instance_id,
                                                        const std::vector<TaskResult>& results, RunFence* fence) {
  // The fence pointer reaches the store exactly as given, null or not; the wrapper makes no check
  // of its own.
  return store_->save_task_results(instance_id, results, fence);
}

// Answered at once rather than awaited. The method is const only on the wrapper: the pointer does
// not pass constness on to the store it points at.
StoreStatus BackendKind::check_snapshot_size(const WorkflowSnapshot& snapshot) const {
  return store_->check_snapshot_size(snapshot);
}

StoreStatus BackendKind::check_result_size(const WorkflowSnapshot& snapshot, TaskId task_id, std::string_view what,
                                           const SharedBytes& result, const ValueCopies& copies) const {
  // Like the snapshot check, this returns a status directly, and it hands the result and its
  // copies to the store by reference, without copying them.
  return store_->check_result_size(snapshot, task_id, what, result, copies);
}

Async<StoreResult<std::optional<SharedBytes>>> BackendKind::load_task_result(std::string_view instance_id,
                                                                             TaskId task_id) {
  return store_->load_task_result(instance_id, task_id);
}
Async<StoreStatus> BackendKind::store_signal(std::string_view instance_id, SignalKind kind, SignalRequest request) {
  // The request is moved into the store's call, so the caller's value must not be used after this
  // returns.
  return store_->store_signal(instance_id, kind, std::move(request));
}
Async<StoreResult<std::optional<SignalRequest>>> BackendKind::get_signal(std::string_view instance_id,
                                                                         SignalKind kind) {
  // An empty optional in a successful result is the store's own answer, passed back here
  // unchanged.
  return store_->get_signal(instance_id, kind);
}
Async<StoreStatus> BackendKind::clear_signal(std::string_view instance_id, SignalKind kind) {
  return store_->clear_signal(instance_id, kind);
}
Async<StoreResult<bool>> BackendKind::check_and_cancel(std::string_view instance_id,
                                                       std::optional<TaskId> interrupted_at_task) {
  return store_->check_and_cancel(instance_id, interrupted_at_task);
}
Async<StoreResult<bool>> BackendKind::check_and_pause(std::string_view instance_id) {
  return store_->check_and_pause(instance_id);
}
Async<StoreResult<WorkflowSnapshot>> BackendKind::unpause(std::string_view instance_id) {
  return store_->unpause(instance_id);
}
Async<StoreStatus> BackendKind::send_event(std::string_view instance_id, std::string_view signal_name,
                                           SharedBytes payload) {
  // The payload is moved through, as with the other byte values this class forwards.
  return store_->send_event(instance_id, signal_name, std::move(payload));
}
Async<StoreResult<std::optional<SharedBytes>>> BackendKind::consume_event(std::string_view instance_id,
                                                                          std::string_view signal_name) {
  return store_->consume_event(instance_id, signal_name);
}
Async<StoreResult<std::optional<SharedBytes>>> BackendKind::consume_event_and_save(std::string_view instance_id,
                                                                                   std::string_view signal_name,
                                                                                   EventRecorder record,
                                                                                   std::size_t copies,
                                                                                   RunFence* fence) {
  // The recorder is moved into the store, while the count of copies and the fence pointer pass as
  // given.
  return store_->consume_event_and_save(instance_id, signal_name, std::move(record), copies, fence);
}
Async<StoreResult<SignalStore::WaitPark>> BackendKind::park_at_wait(const WorkflowSnapshot& parked,
                                                                    std::string_view signal_name, EventRecorder record,
                                                                    std::size_t copies, RunFence* fence) {
  // The parked snapshot is borrowed by reference, like the other snapshots here, and the recorder
  // is moved on as in consume_event_and_save.
  return store_->park_at_wait(parked, signal_name, std::move(record), copies, fence);
}
Async<StoreResult<bool>> BackendKind::insert_snapshot_if_absent(const WorkflowSnapshot& snapshot, RunFence* fence) {
  return store_->insert_snapshot_if_absent(snapshot, fence);
}
Async<StoreResult<bool>> BackendKind::save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                                    RunFence* fence) {
  return store_->save_snapshot_unless_finished(snapshot, fence);
}
Async<StoreResult<persistence::NotedSave>> BackendKind::save_snapshot_unless_finished_noting_requests(
    const WorkflowSnapshot& snapshot, RunFence* fence) {
  return store_->save_snapshot_unless_finished_noting_requests(snapshot, fence);
}
Async<StoreResult<WorkflowSnapshot>> BackendKind::load_snapshot_fenced(std::string_view instance_id,
                                                                       RunFence& fence) {
  // Here the fence is a reference rather than a pointer, so the caller must supply one; the
  // pointer-taking forms accept whatever pointer they are given.
  return store_->load_snapshot_fenced(instance_id, fence);
}
Async<StoreResult<bool>> BackendKind::holds_run_write(std::string_view instance_id, const WorkflowSnapshot* written,
                                                      RunFence& fence) {
  // The written pointer and the fence both go through unchanged, and the wrapper does not inspect
  // either one.
  return store_->holds_run_write(instance_id, written, fence);
}
Async<StoreResult<std::optional<WorkflowSnapshot>>> BackendKind::find_snapshot(std::string_view instance_id) {
  return store_->find_snapshot(instance_id);
}
Async<StoreResult<std::optional<TaskClaim>>> BackendKind::claim_task(std::string_view instance_id, TaskId task_id,
                                                                     std::string_view worker_id,
                                                                     std::optional<Duration> ttl) {
  // An empty ttl is forwarded as empty, and whatever the store makes of it is decided there.
  return store_->claim_task(instance_id, task_id, worker_id, ttl);
}
Async<StoreStatus> BackendKind::extend_task_claim(std::string_view instance_id, TaskId task_id,
                                                  std::string_view worker_id, Duration additional,
                                                  std::optional<Incarnation> of) {
  // The optional incarnation, of, goes through untouched, as it does for release_task_claim below.
  return store_->extend_task_claim(instance_id, task_id, worker_id, additional, of);
}
Async<StoreStatus> BackendKind::release_task_claim(std::string_view instance_id, TaskId task_id,
                                                   std::string_view worker_id, std::optional<Incarnation> of) {
  return store_->release_task_claim(instance_id, task_id, worker_id, of);
}
Async<StoreResult<std::vector<AvailableTask>>> BackendKind::find_available_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags) {
  return store_->find_available_tasks(worker_id, limit, aging_interval, worker_tags);
}
Async<StoreResult<std::vector<AvailableTask>>> BackendKind::find_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return store_->find_runnable_tasks(worker_id, limit, aging_interval, worker_tags, definition_hashes);
}
Async<StoreResult<bool>> BackendKind::save_claimed_snapshot(const WorkflowSnapshot& snapshot, const ClaimFence& fence,
                                                            const std::vector<TaskResult>& outputs) {
  // The claim fence is const here, whereas settle_claimed_snapshot and settle_finishing_snapshot
  // take it as a mutable reference that the store may change.
  return store_->save_claimed_snapshot(snapshot, fence, outputs);
}
Async<StoreResult<bool>> BackendKind::take_buffered_event(std::string_view instance_id,
                                                          const ExecutionPosition::AtSignal& wait) {
  return store_->take_buffered_event(instance_id, wait);
}

Async<StoreResult<std::optional<SignalKind>>> BackendKind::check_and_apply_requests(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, const RunFence* fence) {
  // This form takes the fence as a pointer to const, unlike the mutable pointers in the save
  // calls.
  return store_->check_and_apply_requests(instance_id, interrupted_at_task, fence);
}

Async<StoreResult<std::optional<SignalKind>>> BackendKind::apply_requests_unless_claimed(
    std::string_view instance_id, std::optional<TaskId> interrupted_at_task, std::optional<ClaimHolder> holder) {
  // The optional holder is taken by value and moved on, so the wrapper keeps no copy of it.
  return store_->apply_requests_unless_claimed(instance_id, interrupted_at_task, std::move(holder));
}
Async<StoreResult<std::optional<ClaimedState>>> BackendKind::claim_and_load(std::string_view instance_id,
                                                                             TaskId task_id,
                                                                             std::string_view worker_id,
                                                                             std::optional<Duration> ttl) {
  return store_->claim_and_load(instance_id, task_id, worker_id, ttl);
}
Async<StoreResult<std::vector<AvailableTask>>> BackendKind::find_and_claim_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
    std::optional<Duration> ttl) {
  // All six arguments go through in their given order; the limit and the aging interval are not
  // checked here.
  return store_->find_and_claim_runnable_tasks(worker_id, limit, aging_interval, worker_tags, definition_hashes, ttl);
}

Async<StoreResult<SettledSave>> BackendKind::settle_claimed_snapshot(const WorkflowSnapshot& snapshot,
                                                                     ClaimFence& fence,
                                                                     const std::vector<TaskResult>& outputs,
                                                                     ClaimAfterSave after) {
  // The after choice and the mutable fence go through unchanged; any change the store makes to the
  // fence is visible to the caller.
  return store_->settle_claimed_snapshot(snapshot, fence, outputs, after);
}

Async<StoreResult<SettledSave>> BackendKind::settle_finishing_snapshot(const WorkflowSnapshot& last_in_progress,
                                                                       const WorkflowSnapshot& finished,
                                                                       ClaimFence& fence,
                                                                       const std::vector<TaskResult>& outputs) {
  // Both snapshots, the last one in progress and the finished one, are borrowed from the caller;
  // neither is copied.
  return store_->settle_finishing_snapshot(last_in_progress, finished, fence, outputs);
}

Async<StoreResult<bool>> BackendKind::mend_join_hints(const std::vector<JoinHint>& joins) {
  return store_->mend_join_hints(joins);
}

// The status comes from the chosen store, so a failure reports that store's own error.
Async<StoreStatus> BackendKind::ping() { return store_->ping(); }

Async<StoreResult<std::optional<UtcInstant>>> BackendKind::next_due_time(
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return store_->next_due_time(worker_tags, definition_hashes);
}

Async<StoreResult<bool>> BackendKind::holds_settled_write(std::string_view instance_id, const SettleMark& mark) {
  return store_->holds_settled_write(instance_id, mark);
}

// Called without awaiting: the optional receiver comes back directly from the store, and an empty
// one is passed on as it is.
std::optional<HintReceiver> BackendKind::subscribe_wakeups() { return store_->subscribe_wakeups(); }

}  // namespace tamzel::persistence
