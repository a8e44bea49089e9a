#pragma once
// The pooled worker: the distributed way of running workflows. A worker asks
// its store for a task that is ready, claims it under a lease that a
// heartbeat keeps alive, runs its body through an executor, records the
// outcome in the instance's snapshot and moves the instance on; strictly one
// task at a time, on one actor task of its own runtime, until its owner tells
// it to stop (handle.hpp).
//
// The worker sees only the store interfaces. In this system it runs over the
// backend choice (persistence::BackendKind), whose check operations are the
// composed defaults; tests hand it any store.
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/status.hpp"
#include "core/model/task_index.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"
#include "persistence/backend.hpp"
#include "runtime/error.hpp"
#include "runtime/execution/executors.hpp"
#include "runtime/worker/claim.hpp"
#include "runtime/worker/command_channel.hpp"
#include "runtime/worker/handle.hpp"
#include "runtime/worker/outcome.hpp"
#include "runtime/worker/wait_events.hpp"

namespace tamzel::runtime::worker {

inline constexpr const char* kLogTarget = "tamzel_runtime::worker";

using executors::TaskExecutor;
using executors::TaskOutcome;
using persistence::AvailableTask;
using persistence::ClaimFence;

// A workflow the worker may run, registered under its definition hash.
struct ExternalWorkflow {
  SharedNode continuation;                     // the definition tree, never null
  std::shared_ptr<const TaskIndex> task_index;  // never null
  std::shared_ptr<const std::string> workflow_id;
  std::shared_ptr<const std::string> metadata_json;  // null when the workflow has none
  // The bodies of this workflow's own tasks. Two workflows may hold nodes of
  // the same id (generated ids repeat across builders), so a body is looked
  // up only among those registered with the instance's workflow. Empty: the
  // executor the worker was started with.
  TaskExecutor executor;
};

// A task is run only when its instance's definition hash is a key here.
using WorkflowMap = std::unordered_map<DefinitionHash, std::shared_ptr<const ExternalWorkflow>>;

// The keys of `workflows`: what the worker asks its polls for.
std::vector<DefinitionHash> registered_hashes(const WorkflowMap& workflows);

// The joins of `workflows`, each under its definition hash: what a worker
// gives the runs an earlier version stored at them (see
// TaskClaimStore::mend_join_hints).
std::vector<persistence::JoinHint> registered_joins(const WorkflowMap& workflows);

// The runs stored at a join by an earlier version that a worker is to give
// their join task's priority and tags: looked for before its second look,
// which follows the first at once, and again before each look while some
// were held (a live claim, a transaction). Never at the first look, which
// the start waits for: however many runs are marked, the mend is no cost
// of the start, and a marked run is ready for no poll until it is mended.
struct StaleJoins {
  std::vector<persistence::JoinHint> joins;
  bool pending = !joins.empty();
};

// The id of a task, delay or signal-wait node as its workflow writes it, for
// log events that a reader follows by the names they gave; the hash's hex
// form when the workflow does not know the node.
std::string node_id_of(const TaskIndex& index, const TaskId& task_id);

// The longest worker id, in bytes. A worker's id is stored with the task
// that last failed on it, in a column of the poll's index, and the server
// keeps an index entry of at most about 2.7 kB: a longer id would have every
// save of a failed attempt refused. The instance id's bound holds it with
// room to spare.
inline constexpr std::size_t kMaxWorkerIdLength = 256;

// The longest pause between two polls after failed ones.
inline constexpr Duration kMaxPollBackoff = Duration::from_secs(60);
// The first pause after a failed poll, unless the poll interval is shorter.
inline constexpr Duration kFirstPollBackoff = Duration::from_secs(1);
// The pause before the next poll after `failures` failed store calls in a
// row: a second (the poll interval when that is shorter), doubled per
// further failure, at most kMaxPollBackoff. A store that failed once is
// usually back within seconds; one that stays down is asked once a minute.
Duration poll_backoff(Duration poll_interval, unsigned failures);


// What executing one task came to.
struct ExecutedTask {
  WorkflowStatus status;
  // This worker ran the body and recorded its completion; false when
  // another worker held the task, a request stopped it, the body's result
  // was already stored, the attempt failed and was scheduled again, or the
  // outcome could not be written.
  bool completed_here = false;
};


class DueWake;

class PooledWorker {
 public:
  // Nothing is validated and nothing is started. The aging interval is 300 s
  // and every poll asks for one task.
  PooledWorker(std::string worker_id, std::shared_ptr<persistence::Store> backend,
               std::optional<Duration> claim_ttl, std::vector<std::string> tags);

  std::string worker_id;
  std::shared_ptr<persistence::Store> backend;
  // Empty: the worker takes tasks whatever their tags.
  std::vector<std::string> tags;
  // Lease of every claim; half of it is the heartbeat period. Absent, or too
  // long for the store's signed millisecond durations: claims are taken
  // without a lease end, and bodies run with no heartbeat and no deadline
  // watch. A lease so short that its half is zero drives no heartbeat either.
  std::optional<Duration> claim_ttl;
  // A waiting task's ordering priority improves by one per interval.
  Duration aging_interval = Duration::from_secs(300);
  // A pause before each of the worker's saves. Only tests set it, to widen
  // the windows in which other writers meet a worker's settle.
  std::optional<Duration> save_delay;
  std::size_t batch_size = 1;
  // Called once by the loop when its first look for work is done, whatever
  // it found (or if the look failed), before any task runs: a starter that
  // hands the worker over only then makes whoever waits for the start wait
  // for the costs of a first look too (a fresh session's first statements),
  // not the work stored before the start. Empty: nobody is told.
  std::function<void()> on_first_look;

  // ---- Start (handle.cpp) ----------------------------------------------
  // Spawns the actor task on `executor` and returns its handle at once; the
  // task runs while that executor's runtime is driven. A zero poll interval
  // ends the task before its first poll, which join reports as a Join error.
  WorkerHandle spawn_with_executor(const boost::asio::any_io_executor& executor, Duration poll_interval,
                                   WorkflowMap workflows, TaskExecutor executor_fn) &&;

  // ---- The actor loop (actor_loop.cpp) -----------------------------------
  // Looks for work at once, then at every tick (the first one a per-worker
  // jitter after the start), at every wake-up hint and at the earliest due
  // time the store names, and executes what it gets, one task at a time.
  // Ends, with success, only
  // on a command or when every sender is gone: a failed poll is logged and
  // retried after a growing pause, and a failed task only logged.
  Async<Result<void, RuntimeError>> run_external_actor_loop(Duration poll_interval, WorkflowMap workflows,
                                                            TaskExecutor executor, CommandReceiver commands) const;
  // One look: the poll and, when it offers nothing, the earliest due time
  // (noted in `due`); a failure of either is the answer.
  Async<persistence::StoreResult<std::vector<AvailableTask>>> look_for_work(
      Duration aging, const std::vector<DefinitionHash>& runnable, DueWake& due) const;
  // The stale joins' mend, ended at once by a stop (it claims nothing, and
  // a run not mended yet is ready for no poll); notes in `stale` whether
  // some were held. The store's failure, if it failed.
  Async<std::optional<BackendError>> mend_stale_joins(StaleJoins& stale, const CommandReceiver& commands) const;
  // Whether the running loop has been told to stop: no body begins then.
  bool told_to_stop() const;
  // Runs `op`, a part whose answer must not be lost to a stop (a look for
  // work, a task taken up, claims let go of), under the stop with the
  // settle grace, which does not run out while the store shows it still
  // answers (see actor_loop.cpp). Throws Stopped as Stop::run does.
  Async<void> run_to_its_answer(const Stop& stop, Async<void> op) const;
  // Once the stop is asked for, keeps asking the store the least question
  // while `stop`'s grace counts: each answer starts the grace afresh. Ends
  // only when cancelled.
  Async<void> vouch_for_the_store(const Stop& stop) const;
  // A task the poll offered: executed and logged, or let go of when its
  // workflow is not registered here.
  Async<void> take_task(const WorkflowMap& workflows, const TaskExecutor& executor, const AvailableTask& task) const;
  // Lets go of the claims the poll took on tasks the worker will not run.
  Async<void> drop_all_unrun(std::span<const AvailableTask> tasks) const;

  // The loop's INFO event of a task this worker ran and completed, or its
  // ERROR event of a failed one; nothing for any other outcome.
  void log_executed(const ExternalWorkflow& workflow, const AvailableTask& task,
                    const Result<ExecutedTask, RuntimeError>& executed) const;

  // ---- One task (task_execution.cpp) ----------------------------------
  // Everything from the poll to the settled outcome, inside the "workflow"
  // span continued under the task's stored trace parent.
  Async<Result<ExecutedTask, RuntimeError>> execute_external_task(const ExternalWorkflow& workflow,
                                                                    const DefinitionHash& definition_hash,
                                                                    const TaskExecutor& executor,
                                                                    const AvailableTask& task) const;

  // TaskNotFound when the workflow does not know the task. A task that
  // already has its result is still claimed: settling it moves the
  // instance on from that result without running the body again.
  Result<std::optional<WorkflowStatus>, RuntimeError> validate_task_preconditions(
      const ExternalWorkflow& workflow, const AvailableTask& task) const;
  // The claim with the stored state it covers; none when another worker
  // holds the task.
  struct HeldTask {
    ActiveTaskClaim claim;
    persistence::ClaimedState state;
  };
  // A task the poll already claimed (its `claimed`) is taken as it came.
  Async<Result<std::optional<HeldTask>, RuntimeError>> claim_task(const ExternalWorkflow& workflow,
                                                                  const AvailableTask& task) const;
  // Releases the claim a poll took on `task` when the worker will not run
  // it, so that another worker need not wait for the lease to run out.
  Async<void> drop_unrun(const AvailableTask& task) const;
  // Applies a pending cancel, else a pending pause, releasing the claim when
  // one was applied, and answers the resulting status. Asks the store only
  // when the claim found that a request may wait.
  Async<Result<std::optional<WorkflowStatus>, RuntimeError>> check_post_claim_guards(
      const ExternalWorkflow& workflow, const HeldTask& held, const AvailableTask& task) const;
  // A pending cancel, else a pending pause, applied to the instance by the
  // store unless another worker than this one, holding `held_task` on the
  // instance `held_on`, holds a live claim on it (see
  // Store::apply_requests_unless_claimed), and only while it is that
  // instance; the resulting status, none when nothing was applied.
  // `at_task` is where a cancel interrupts the run: the claimed task before
  // it runs, none after.
  Async<Result<std::optional<WorkflowStatus>, RuntimeError>> apply_pending_request(
      std::string_view instance_id, TaskId held_task, persistence::Incarnation held_on,
      std::optional<TaskId> at_task) const;
  // The stored cancelled (paused) state's reason and requester; both absent
  // when the load fails or the state is another. Never fails.
  Async<WorkflowStatus> load_cancelled_status(std::string_view instance_id) const;
  Async<WorkflowStatus> load_paused_status(std::string_view instance_id) const;
  // Runs the body under the task's deadline and the heartbeat, inside the
  // "task" span, with the task's context installed; clears the working
  // snapshot's deadline again afterwards.
  Async<ExecutionOutcome> execute_with_deadline_ext(const ExternalWorkflow& workflow, const TaskExecutor& executor,
                                                    const AvailableTask& task, const ActiveTaskClaim& claim,
                                                    WorkflowSnapshot& working) const;

  // ---- Heartbeat (heartbeat.cpp) ---------------------------------------
  // Runs `body` while extending the claim by the full lease every half
  // lease (the first extension one period after the start; none without a
  // usable lease). At the deadline, when there is one, the body is
  // abandoned with TaskTimedOut.
  Async<Result<BodyResult, RuntimeError>> run_with_heartbeat(const ActiveTaskClaim& claim,
                                                             std::optional<TaskDeadline> deadline,
                                                             Async<BodyResult> body) const;

  // ---- Settling (settle.cpp) -------------------------------------------
  // `fence` is the claim and the stored state `working` was made from; every
  // save checks it and moves it on.
  Async<Result<ExecutedTask, RuntimeError>> settle_execution_result_ext(ExecutionOutcome outcome,
                                                                          ActiveTaskClaim claim,
                                                                          const TaskIndex& task_index,
                                                                          const WorkflowContinuation& root,
                                                                          const AvailableTask& task,
                                                                          WorkflowSnapshot& working,
                                                                          ClaimFence& fence) const;
  // Saves `working` under `fence` and, unless `after` keeps it, releases
  // the claim with it, in one step where the store can; not written
  // (logged, nothing written, the claim released quietly) when the claim
  // was lost or another writer moved the instance. A kept claim's fence
  // moves to the state written. A save the store fails is tried again (see
  // write_settle); one that still fails leaves the claim to the caller.
  Async<Result<persistence::SettledSave, RuntimeError>> save_claimed(
      WorkflowSnapshot& working, ClaimFence& fence, std::vector<TaskResult> outputs, ActiveTaskClaim& claim,
      persistence::ClaimAfterSave after = persistence::ClaimAfterSave::Release) const;
  // Fails the instance with `error` (saved under the claim, released with
  // it) and answers `error`. A failing save the store fails too answers that
  // failure: the claim let go of, unless the store refused the save for the
  // instance's own data (helpers::refused_for_the_instance), when nothing
  // more of the instance can be stored: the claim is left to run out, so
  // that no worker runs its body again meanwhile.
  Async<Result<ExecutedTask, RuntimeError>> fail_claimed(WorkflowSnapshot& working, ClaimFence& fence,
                                                          ActiveTaskClaim& claim, RuntimeError error) const;
  // After a save of `working` under the claim that did not go through:
  // the failure answered and the claim let go of, for the next poll to find
  // the task as it was. A save the store refused for the instance's own data
  // would be refused again after the body ran once more: the instance fails
  // with the refusal instead (fail_claimed).
  Async<Result<ExecutedTask, RuntimeError>> settle_unsaved(WorkflowSnapshot& working, ClaimFence& fence,
                                                            ActiveTaskClaim& claim, RuntimeError error) const;
  // The settle that finishes the instance from `last_in_progress` (see
  // TaskClaimStore::settle_finishing_snapshot), releasing the claim; not
  // written as save_claimed.
  Async<Result<persistence::SettledSave, RuntimeError>> save_finishing(const WorkflowSnapshot& last_in_progress,
                                                                      const WorkflowSnapshot& finished,
                                                                      ClaimFence& fence,
                                                                      std::vector<TaskResult> outputs,
                                                                      ActiveTaskClaim& claim) const;
  // Records the output, moves the position (completing the instance when
  // nothing is left), and saves with the release; a save that parks the
  // instance at a signal wait ends it with an event buffered for it in the
  // same step. Not written when the save found the claim lost: the output
  // is discarded.
  Async<Result<persistence::SettledSave, RuntimeError>> commit_task_result(const AvailableTask& task,
                                                                           WorkflowSnapshot& working,
                                                                           ActiveTaskClaim claim,
                                                                           const SharedBytes& output,
                                                                           const WorkflowContinuation& root,
                                                                           const TaskIndex& task_index,
                                                                           ClaimFence& fence) const;
  // An instance whose claimed task `task` names a delay or a signal wait
  // (the durable walk's park after the task before it was never written):
  // parks it there as the walk would (see park_at_stored_wait) and saves
  // with the release, an event buffered for the wait ending it in the same
  // step. An instance at a node workers cannot run is left as it is, its
  // claim released. In progress either way, or the storage error (a park
  // the store refuses for the instance's own data fails the instance, see
  // settle_unsaved).
  Async<Result<ExecutedTask, RuntimeError>> park_at_stored_wait(const ExternalWorkflow& workflow,
                                                                const AvailableTask& task,
                                                                ActiveTaskClaim claim, WorkflowSnapshot& working,
                                                                ClaimFence& fence) const;
  // Completed, or the outcome of a request applied now, or in progress.
  // Asks the store for requests only when the save found one may wait; a
  // failed ask is logged and answered as in progress (the task's outcome
  // is stored and the claim released, so the next poll applies it). A
  // request is applied only to the instance the claim was on, `held_on`.
  Async<WorkflowStatus> determine_post_task_status(const AvailableTask& task, std::string_view node_id,
                                                   WorkflowSnapshot& working, persistence::Incarnation held_on,
                                                   bool requests_may_wait) const;

  // ---- Retries (retry.cpp) ---------------------------------------------
  // Records and saves another attempt when the task's policy allows one and
  // answers InProgress; none when no retry is left (the claim still held);
  // the storage error when the attempt could not be stored.
  Async<Result<std::optional<WorkflowStatus>, RuntimeError>> try_schedule_retry(const TaskIndex& task_index,
                                                                                const AvailableTask& task,
                                                                                WorkflowSnapshot& working,
                                                                                std::string error,
                                                                                ClaimFence& fence,
                                                                                ActiveTaskClaim& claim) const;

  // The pause before each save (see save_delay).
  Async<void> pause_before_save() const;
  // After a save that found the claim lost or the instance moved on: logs
  // it and releases the claim quietly.
  Async<void> discard_unwritten(std::string_view instance_id, const ActiveTaskClaim& claim) const;

  // ---- Settle writes the store failed (settle_retry.cpp) -----------------
  // One attempt at a write that settles a task under its claim.
  using SettleAttempt = std::function<Async<persistence::StoreResult<persistence::SettledSave>>()>;
  // Makes `attempt`; a failure of the storage itself (a broken connection,
  // a cancelled statement, a read-only server) is tried again after a short
  // growing pause, on whatever connection the store picks then, while the
  // heartbeat keeps the claim alive, for at most a lease (stopping after
  // one more attempt once the worker is told to stop). Every attempt
  // carries one settle mark (set in `fence`). A later attempt that finds
  // the fence failed asks the store whether an earlier one had stored the
  // write after all (TaskClaimStore::holds_settled_write): then the write
  // counts as done, with the fence's stored version unknown from then on. Any other
  // error, or the last failure, is answered.
  Async<Result<persistence::SettledSave, RuntimeError>> write_settle(const ActiveTaskClaim& claim,
                                                                     const WorkflowSnapshot& written,
                                                                     ClaimFence& fence,
                                                                     persistence::ClaimAfterSave after,
                                                                     const SettleAttempt& attempt) const;

  // The lease as the store's signed duration takes it (see claim_ttl).
  std::optional<Duration> store_claim_ttl() const;
  // The lease when it can drive a heartbeat.
  std::optional<Duration> heartbeat_lifetime() const;

  // The delay and signal-wait nodes of `workflow`, found once per workflow.
  const WaitNodes& waits_of(const ExternalWorkflow& workflow) const;

 private:
  // Only the worker's one actor task touches these.
  // The running loop's commands, so that a settle retrying a write learns
  // that the worker is told to stop; null outside the loop.
  mutable const CommandReceiver* commands_ = nullptr;
  // The waits of each workflow run so far, by its tree (held here, so that
  // no other tree takes its address while the entry stands).
  struct KnownWaits {
    SharedNode root;
    WaitNodes waits;
  };
  mutable std::unordered_map<const WorkflowContinuation*, KnownWaits> known_waits_;
};

// The heartbeat period of a lease: exactly half, computed on its parts.
Duration heartbeat_period(Duration lifetime);

// Extends the claim by `lifetime` after `first` and then every half
// lifetime, for as long as it runs; a failed extension is logged and the
// next one tries again, unless the store refused it for the instance's own
// data, when no later one is asked for. Never ends by itself: whoever races it stops it,
// and an extension cut short by that stop is no failure to report.
Async<std::optional<RuntimeError>> keep_claim_alive(const ActiveTaskClaim& claim, Duration lifetime, Duration first);

}  // namespace tamzel::runtime::worker
