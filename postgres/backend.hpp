#pragma once
// The PostgreSQL store: the four store interfaces on PostgreSQL 13 or newer.
//
// A backend is a connection pool proven usable at start-up (the server is
// version 13 or newer and the schema is migrated) plus its wake-up side,
// whose listener starts on a thread of its own when a worker first
// subscribes (wakeup/listener_thread.hpp), and which the backends of one
// backend object's workers share. Copies share both; the listener ends when
// the last backend holding it goes, and the pool closes when nothing holds
// it any more.
//
// Every operation runs in its "db.<operation>" INFO span (field db.system =
// "postgresql"), and a failed one logs its error there once as an ERROR
// event whose only field is `error`. Parameters are always bound with their
// types; no statement is ever built from outside input. An operation copies
// its text arguments when it is called, so its awaitable may be awaited
// after the caller's strings are gone (a snapshot passed for writing must
// still live until the save is done).
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/result.hpp"
#include "persistence/backend.hpp"
#include "postgres/connect_news.hpp"
#include "postgres/due_ahead.hpp"
#include "postgres/options.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/recent_state.hpp"
#include "postgres/set_aside.hpp"
#include "postgres/wakeup/hint_queue.hpp"
#include "postgres/wakeup/listener.hpp"
#include "postgres/wakeup/listener_thread.hpp"

namespace tamzel::postgres {

using persistence::AvailableTask;
using persistence::SignalKind;
using persistence::SignalRequest;
using persistence::StoreResult;
using persistence::StoreStatus;
using persistence::TaskClaim;

// What a look for an instance's pending requests came to: the kind it
// applied, if any, and whether it passed over the instance because another
// transaction held its row.
struct RequestsLook {
  std::optional<SignalKind> applied;
  bool held = false;
};

class PostgresBackend final : public persistence::Store {
 public:
  // Parses the URL (a URL or environment demanding TLS is refused), connects
  // the pool on the calling coroutine's runtime (its upkeep task is spawned
  // there), checks the server version and migrates the schema. Its wake-up
  // listener is `shared`'s when given, else one of its own; either starts
  // only with a subscriber. Every failure is a BackendError; nothing of a
  // failed start-up stays open.
  static Async<Result<PostgresBackend, BackendError>> connect_with_options(
      std::string url, PostgresOptions options, wakeup::ListenerSettings listener = {},
      std::shared_ptr<wakeup::SharedListener> shared = nullptr);

  const std::shared_ptr<Pool>& pool() const { return pool_; }
  // The parked instances read ahead for the workers' next looks by the clock.
  DueAhead& due_ahead() const { return *due_ahead_; }
  // The instances its looks pass over after a failure of their own.
  SetAside& set_aside() const { return *set_aside_; }

  // ---- SnapshotStore -------------------------------------------------------
  // The instance's row, one history version, its task rows, the output of
  // the task completed last and the task-ready notification, in one
  // statement. Over a stored row that is already completed, failed or
  // cancelled nothing at all is written, and the call succeeds.
  // Through the interface the caller's snapshot is read only, so its
  // pending-output flag stays set and the next save sends that output
  // again (an unchanged stored output is left alone).
  Async<StoreStatus> save_snapshot(const WorkflowSnapshot& snapshot) override;
  // The same with write access: the outputs are emptied while encoding and
  // put back, and the pending-output flag is cleared after the write.
  Async<StoreStatus> save_snapshot(WorkflowSnapshot& snapshot);
  // The same statement, answering whether it wrote (false over a finished row).
  // With a fence, the statement updates only a row at the fence's version.
  Async<StoreResult<bool>> save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                         persistence::RunFence* fence = nullptr) override;
  // The same statement also reads whether a request of the instance is
  // stored.
  Async<StoreResult<persistence::NotedSave>> save_snapshot_unless_finished_noting_requests(
      const WorkflowSnapshot& snapshot, persistence::RunFence* fence = nullptr) override;
  // The same statement creating the row only where none exists.
  Async<StoreResult<bool>> insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                                     persistence::RunFence* fence = nullptr) override;
  Async<StoreResult<WorkflowSnapshot>> load_snapshot(std::string_view instance_id) override;
  // The load, the fence at the version read.
  Async<StoreResult<WorkflowSnapshot>> load_snapshot_fenced(std::string_view instance_id,
                                                            persistence::RunFence& fence) override;
  // Whether the instance's current version carries the fence's mark.
  Async<StoreResult<bool>> holds_run_write(std::string_view instance_id, const WorkflowSnapshot* written,
                                           persistence::RunFence& fence) override;
  // The load under the same span, an absent row being no failure (so not
  // logged as one).
  Async<StoreResult<std::optional<WorkflowSnapshot>>> find_snapshot(std::string_view instance_id) override;
  // Removes the instance from all six tables in one transaction; NotFound
  // (after the commit) when it had no snapshots row.
  Async<StoreStatus> delete_snapshot(std::string_view instance_id) override;
  // A new version whose blob lists the task, and the task row with the
  // output, whatever the state: read, then written only if no other writer
  // moved the instance in between (else again under the row lock). An
  // instance in progress that already holds this output for the task as the
  // one it completed last is left as it is.
  Async<StoreStatus> save_task_result(std::string_view instance_id, TaskId task_id, SharedBytes output) override;
  // save_task_result of several outputs as one version: one statement,
  // made the same way.
  // With a fence, only from the state at its version, and never again
  // under the row lock.
  Async<StoreResult<bool>> save_task_results(std::string_view instance_id, const std::vector<TaskResult>& results,
                                             persistence::RunFence* fence = nullptr) override;
  // Counted as one statement carries them (statement_size.hpp): the
  // snapshot's blob; a result both as it is and written into the blob, and
  // its copies as more records.
  StoreStatus check_snapshot_size(const WorkflowSnapshot& snapshot) const override;
  StoreStatus check_result_size(const WorkflowSnapshot& snapshot, TaskId task_id, std::string_view what,
                                const SharedBytes& result, const ValueCopies& copies = {}) const override;

  // ---- TaskResultStore -----------------------------------------------------
  // A completed or failed instance answers from its newest in-progress
  // version.
  Async<StoreResult<std::optional<SharedBytes>>> load_task_result(std::string_view instance_id,
                                                                  TaskId task_id) override;
  // That version with its outputs put back; none when it has none.
  Async<StoreResult<std::optional<WorkflowSnapshot>>> load_last_in_progress_snapshot(std::string_view instance_id);

  // ---- SignalStore ---------------------------------------------------------
  Async<StoreStatus> store_signal(std::string_view instance_id, SignalKind kind, SignalRequest request) override;
  Async<StoreResult<std::optional<SignalRequest>>> get_signal(std::string_view instance_id,
                                                              SignalKind kind) override;
  Async<StoreStatus> clear_signal(std::string_view instance_id, SignalKind kind) override;
  Async<StoreResult<bool>> check_and_cancel(std::string_view instance_id,
                                            std::optional<TaskId> interrupted_at_task) override;
  Async<StoreResult<bool>> check_and_pause(std::string_view instance_id) override;
  // One plain read of the stored kinds, then only what it found is applied.
  Async<StoreResult<std::optional<SignalKind>>> apply_requests_unless_claimed(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
      std::optional<persistence::ClaimHolder> holder) override;
  Async<StoreResult<std::optional<SignalKind>>> check_and_apply_requests(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task,
      const persistence::RunFence* fence = nullptr) override;
  // A poll's apply_requests_unless_claimed for an instance nobody holds,
  // which passes over an instance whose row another transaction holds
  // (nothing applied, left for a later look, and `held` said) rather than
  // waiting for it: a poll never waits for one instance.
  Async<StoreResult<RequestsLook>> apply_requests_unless_held(std::string_view instance_id,
                                                              std::optional<TaskId> interrupted_at_task);
  Async<StoreResult<WorkflowSnapshot>> unpause(std::string_view instance_id) override;
  // Buffers the event, or completes the wait of an instance in progress at
  // a signal wait of exactly that name and moves it on.
  Async<StoreStatus> send_event(std::string_view instance_id, std::string_view signal_name,
                                SharedBytes payload) override;
  Async<StoreResult<std::optional<SharedBytes>>> consume_event(std::string_view instance_id,
                                                               std::string_view signal_name) override;
  // The oldest event deleted and the recording saved in one transaction.
  Async<StoreResult<std::optional<SharedBytes>>> consume_event_and_save(std::string_view instance_id,
                                                                        std::string_view signal_name,
                                                                        EventRecorder record,
                                                                        std::size_t copies = 0,
                                                                        persistence::RunFence* fence = nullptr) override;
  // The instance's row locked, then the buffer read: an event is taken, or
  // the instance parked, in one transaction.
  Async<StoreResult<WaitPark>> park_at_wait(const WorkflowSnapshot& parked, std::string_view signal_name,
                                            EventRecorder record, std::size_t copies = 0,
                                            persistence::RunFence* fence = nullptr) override;

  // ---- TaskClaimStore ------------------------------------------------------
  Async<StoreResult<std::optional<TaskClaim>>> claim_task(std::string_view instance_id, TaskId task_id,
                                                          std::string_view worker_id,
                                                          std::optional<Duration> ttl) override;
  Async<StoreStatus> extend_task_claim(std::string_view instance_id, TaskId task_id, std::string_view worker_id,
                                       Duration additional,
                                       std::optional<persistence::Incarnation> of = std::nullopt) override;
  Async<StoreStatus> release_task_claim(std::string_view instance_id, TaskId task_id, std::string_view worker_id,
                                        std::optional<persistence::Incarnation> of = std::nullopt) override;
  // Candidates in aged-priority order from the database (due delays moved
  // on and saved first), tasks that last failed on this worker last.
  Async<StoreResult<std::vector<AvailableTask>>> find_available_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags) override;
  // The same for a worker of these definitions only, filtered in the
  // polling statement; first the pending requests of instances no live
  // claim holds are applied through this store's own check operations.
  Async<StoreResult<std::vector<AvailableTask>>> find_runnable_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) override;
  // The same statement also claims the first task for the worker while its
  // row is locked, so racing workers take different rows; the claimed
  // task's state is read after.
  Async<StoreResult<std::vector<AvailableTask>>> find_and_claim_runnable_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
      std::optional<Duration> ttl) override;
  // One transaction under the instance's row lock (claimed_save.cpp).
  Async<StoreResult<bool>> save_claimed_snapshot(const WorkflowSnapshot& snapshot, const persistence::ClaimFence& fence,
                                                 const std::vector<TaskResult>& outputs) override;
  // With the fence's stored version known and no outputs to write, one
  // statement that saves, fenced by that version and the claim, and
  // releases the claim; otherwise one transaction.
  Async<StoreResult<persistence::SettledSave>> settle_claimed_snapshot(const WorkflowSnapshot& snapshot,
                                                                       persistence::ClaimFence& fence,
                                                                       const std::vector<TaskResult>& outputs,
                                                                       persistence::ClaimAfterSave after) override;
  // Over a known stored version and with no further outputs, one statement
  // that writes both versions and releases the claim; otherwise the two
  // settles.
  Async<StoreResult<persistence::SettledSave>> settle_finishing_snapshot(
      const WorkflowSnapshot& last_in_progress, const WorkflowSnapshot& finished, persistence::ClaimFence& fence,
      const std::vector<TaskResult>& outputs) override;
  // The claim statement that also reads the stored state it covers, as of
  // the same moment (task_claim_store.cpp).
  Async<StoreResult<std::optional<persistence::ClaimedState>>> claim_and_load(std::string_view instance_id,
                                                                              TaskId task_id,
                                                                              std::string_view worker_id,
                                                                              std::optional<Duration> ttl) override;
  Async<StoreResult<bool>> holds_settled_write(std::string_view instance_id,
                                               const persistence::SettleMark& mark) override;
  Async<StoreResult<bool>> take_buffered_event(std::string_view instance_id,
                                               const ExecutionPosition::AtSignal& wait) override;
  // A poll's take_buffered_event, which passes over an instance whose row
  // or event gate another transaction holds (false, nothing taken) rather
  // than waiting for it: a later look finds the wait still there.
  Async<StoreResult<bool>> take_buffered_event_unless_held(std::string_view instance_id,
                                                           const ExecutionPosition::AtSignal& wait);
  // A queue of the hints this backend's listener decodes; the first
  // subscription starts the listener's thread and opens its LISTEN session
  // (never a pool slot), so a backend that no worker runs on holds none.
  // Each hint also ends early the pause of an instance its looks set aside
  // (SetAside::announced).
  std::optional<persistence::HintReceiver> subscribe_wakeups() override;
  // Each marked run read through the small index of marked rows, then
  // saved in a transaction of its own under its row lock (join_hints.cpp).
  Async<StoreResult<bool>> mend_join_hints(const std::vector<persistence::JoinHint>& joins) override;
  // One trivial statement on a session of the pool.
  Async<StoreStatus> ping() override;
  // One indexed read of the instance's row, without its blob.
  // One statement through the index of the instances waiting for a time.
  Async<StoreResult<std::optional<UtcInstant>>> next_due_time(
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) override;

 private:
  PostgresBackend(std::shared_ptr<Pool> pool, std::shared_ptr<wakeup::ListenerThread> wakeup)
      : pool_(std::move(pool)),
        wakeup_(std::move(wakeup)),
        recent_(std::make_shared<RecentState>()),
        due_ahead_(std::make_shared<DueAhead>()),
        set_aside_(std::make_shared<SetAside>(first_pause_from_environment())) {}
  // Migrations, then the wake-up side, then the backend.
  static Async<Result<PostgresBackend, BackendError>> init(std::shared_ptr<Pool> pool,
                                                           wakeup::ListenerSettings listener,
                                                           std::shared_ptr<wakeup::SharedListener> shared,
                                                           ConnectNews news);

  std::shared_ptr<Pool> pool_;
  std::shared_ptr<wakeup::ListenerThread> wakeup_;
  std::shared_ptr<RecentState> recent_;
  std::shared_ptr<DueAhead> due_ahead_;
  std::shared_ptr<SetAside> set_aside_;
};

}  // namespace tamzel::postgres
