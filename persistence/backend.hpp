#pragma once
// The four store interfaces through which all durable state of workflow
// instances is reached, and the small records they exchange. The engine, the
// instance lifecycle, the worker and the Python layer see only these
// interfaces; the in-memory store and the PostgreSQL store implement all four.
//
// Every operation is asynchronous and returns its result or a BackendError.
// Stores are shared by every engine, client and worker built from one backend
// and are called from several threads at once: implementations are safe for
// such sharing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/task_hint.hpp"
#include "core/model/value_copies.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend_error.hpp"
#include "persistence/wakeup_hints.hpp"

namespace tamzel::persistence {

template <class T>
using StoreResult = Result<T, BackendError>;
using StoreStatus = Result<void, BackendError>;

// The kind of a lifecycle request; at most one of each is pending per instance.
enum class SignalKind : std::uint8_t { Cancel, Pause };
// "Cancel" / "Pause".
std::string_view signal_kind_text(SignalKind kind);

struct SignalRequest {
  std::optional<std::string> reason;
  std::optional<std::string> requested_by;
  UtcInstant requested_at;

  friend bool operator==(const SignalRequest&, const SignalRequest&) = default;
};

// Which instance under an id a state was read from. Replacing an instance
// (the "terminate_existing" policy) deletes it and creates another under the
// same id, whose versions count from the start again: neither a version nor
// the state itself (same input, same second) tells a writer that read the
// old instance from one that read the new. A store gives every instance it
// creates an incarnation that no instance it created before had, keeps it
// for that instance's life, and every write fenced by what its writer read
// also requires the incarnation read. Never set by hand: it comes with a
// read (0 is only ever a row created before stores kept incarnations).
struct Incarnation {
  constexpr Incarnation() = default;
  constexpr explicit Incarnation(std::int64_t value) : value(value) {}
  std::int64_t value = 0;
  friend bool operator==(const Incarnation&, const Incarnation&) = default;
};

// A worker's lease on one task of one instance.
struct TaskClaim {
  std::shared_ptr<const std::string> instance_id;
  TaskId task_id;
  std::string worker_id;
  std::uint64_t claimed_at = 0;               // whole Unix seconds
  std::optional<std::uint64_t> expires_at;    // none: the lease never expires
  // The worker whose lapsed lease this claim replaced; none for a claim on a
  // task nobody held. Only the claimer learns it, to say so in its log.
  std::optional<std::string> taken_over_from;

  // Expired once the current whole Unix second reaches expires_at.
  bool is_expired(UtcInstant now = UtcInstant::now()) const;
};

// Whether a worker with `worker_tags` may take a task tagged `task_tags`:
// an untagged worker takes anything, a tagged one only tasks all of whose
// tags it has (an untagged task included).
bool tags_allow(const std::vector<std::string>& task_tags, const std::vector<std::string>& worker_tags);

// Whether a pending request of that kind is applied to an instance in that
// state: one in progress takes either; a paused one only a cancel, which
// nothing else would apply before an unpause. A request that finds its
// instance in any other state waits for a later check.
bool request_applies_to(SignalKind kind, const WorkflowSnapshotState& state);

// The task a cancel of the instance interrupts: for a paused instance the
// task it was paused at (current_task: a fork's join's too, none at a wait
// or a delay), otherwise the one the caller stopped it at.
std::optional<TaskId> interrupted_task(const WorkflowSnapshot& snapshot, std::optional<TaskId> interrupted_at_task);

// "{instance_id}:{task id as 64 hex}": how claims are filed and named.
std::string claim_key(std::string_view instance_id, const TaskId& task_id);

struct ClaimedState;

// One runnable task handed to a worker.
struct AvailableTask {
  std::shared_ptr<const std::string> instance_id;
  TaskId task_id;
  DefinitionHash definition_hash;
  SharedBytes input;
  std::optional<std::string> trace_parent;
  std::shared_ptr<const WorkflowSnapshot> snapshot;
  // Set when the poll that found the task also claimed it for the asking
  // worker (see Store::find_and_claim_runnable_tasks): the claim and the
  // state it covers, handed over to the one that runs the task.
  std::shared_ptr<ClaimedState> claimed;
};

// What tells one of a worker's settle writes from every other write: the
// worker draws one for each write and sends it with every attempt at that
// write, and the store keeps it with what the write stored. A worker whose
// attempt failed without an answer (the connection broke after the commit)
// asks by it whether that attempt stored the write, which tells its own
// write from another writer's whatever has become of the instance since.
struct SettleMark {
  std::array<std::uint8_t, 16> bytes{};

  // A mark no other write has: random, drawn from the fast generator.
  static SettleMark fresh();
  // The mark of the first of two writes that make one settle (see
  // settle_finishing_snapshot): derived from the settle's own, so that every
  // attempt at the settle gives its first write the same one, and different
  // from it, so that each write is told apart.
  SettleMark first_of_two() const;
  friend bool operator==(const SettleMark&, const SettleMark&) = default;
};

// What a worker's settle must still find stored before it writes: its own
// claim on the task it ran, and the instance in progress exactly where the
// worker last read or wrote it (same position, same recorded results). A
// save fenced so never overwrites another writer's newer state: a poll that
// moved a parked instance on, an applied pause or cancel, a worker that took
// over an expired claim, or a finished instance.
struct ClaimFence {
  std::string worker_id;
  TaskId task_id;                             // the claimed task
  ExecutionPosition position;                 // where the stored instance must stand
  std::optional<TaskId> last_completed_task_id;
  std::size_t completed_count = 0;
  // The store's own version of the state seen, where the store keeps
  // versions (see ClaimedState): matching it says everything the fields
  // above say, and a store can check it without decoding the stored state.
  // A fenced write that succeeds moves it to the version written.
  std::optional<std::int64_t> stored_version;
  // The instance the claim was taken on: nothing is written on another one
  // under the same id, whatever the versions, states and claims say.
  Incarnation incarnation;
  // The mark of the write being made under the fence, kept with it.
  std::optional<SettleMark> mark;

  // The fence of a worker holding (worker_id, task_id) on the instance
  // `incarnation` over `seen`, which must be in progress.
  static ClaimFence over(std::string worker_id, TaskId task_id, Incarnation incarnation, const WorkflowSnapshot& seen,
                         std::optional<std::int64_t> stored_version = std::nullopt);
  // Whether `stored`, of the instance `of`, is still in progress as the
  // fence saw it.
  bool matches(const WorkflowSnapshot& stored, Incarnation of) const;
};

// What a durable run's write must still find stored: the instance exactly as
// that run last read or wrote it. A store that keeps versions tells it by
// the version, one that keeps none (in memory) by the stored state itself,
// which must equal the one seen; both also by the instance's incarnation,
// so that a run of a replaced instance writes nothing on its replacement. A fenced write that finds the instance
// moved on by another writer (a worker's save, a signal that ended a wait, a
// poll's move, an applied request, another run) writes nothing and says so;
// one that writes moves the fence to what it wrote.
struct RunFence {
  std::optional<std::int64_t> version;
  std::shared_ptr<const WorkflowSnapshot> state;
  // The instance read or created; none before either. Set with the version
  // (or the state), and required by every write alike.
  std::optional<Incarnation> incarnation;
  // The mark of the write being made, kept with it where the store keeps
  // marks: a retry whose earlier attempt lost its answer tells its own
  // write by it (see SnapshotStore::holds_run_write).
  std::optional<SettleMark> mark;

  // Whether `stored`, of the instance `of`, is the state the fence saw (a
  // store without versions).
  bool admits(const WorkflowSnapshot& stored, Incarnation of) const {
    return incarnation == of && state && *state == stored;
  }
  // Whether the fence stands on the instance `of` at all (a look for its
  // requests, which the fence's state does not decide).
  bool stands_on(Incarnation of) const { return incarnation == of; }
  // The fence of a store without versions once `stored`, of the instance
  // `of`, is what it holds.
  void seen(const WorkflowSnapshot& stored, Incarnation of) {
    state = std::make_shared<const WorkflowSnapshot>(stored);
    incarnation = of;
  }
};

// A worker's claim on the task of an instance: the one hold on an instance
// that a check for its pending requests, made by that worker, stands aside
// for (see Store::apply_requests_unless_claimed).
struct ClaimHolder {
  std::string worker_id;
  TaskId task_id;
  // The instance the claim was taken on: the holder applies no request of
  // another instance under the same id.
  Incarnation incarnation;
};

// Whom a check for pending requests stands aside for: every live claim on
// the instance but `holder`'s (see Store::apply_requests_unless_claimed). A
// check that stands aside for nobody (the durable engine's, which holds no
// claims) is made without one.
struct StandAside {
  std::optional<ClaimHolder> holder;
};

// What a save that notes pending requests answers.
struct NotedSave {
  // False when the stored instance had finished and nothing was written.
  bool written = false;
  // False only when the store saw no lifecycle request of the instance as it
  // wrote the save, so a check right after it has nothing to apply. The
  // store looks once the write holds the instance: a request it misses is
  // stored after the save, and announced then.
  bool requests_may_wait = true;
  // A settle that would have finished the instance wrote it in progress at
  // its last task instead, its result recorded: a lifecycle request waits,
  // and is applied first (see TaskClaimStore::settle_finishing_snapshot).
  bool held_for_request = false;
  // A worker's save that parked the instance at a signal wait ended that
  // wait in the same step, with the oldest payload buffered for it (one
  // sent while the task ran); the instance stands past the wait.
  bool took_event = false;
  // What such a save wrote in place of the snapshot it was given: the
  // instance past the wait (at the wait's next task, or completed by it), or
  // failed there when it could not keep the payload. None when the save
  // wrote what it was given.
  std::shared_ptr<WorkflowSnapshot> written_instead = nullptr;
};

// A claim taken together with the stored state it covers.
struct ClaimedState {
  TaskClaim claim;
  // The stored snapshot as it stands now that the claim is held, outputs
  // and trace parent included.
  WorkflowSnapshot snapshot;
  // The store's version of it, when the store keeps versions.
  std::optional<std::int64_t> version;
  // The instance claimed, which every write under the claim requires.
  Incarnation incarnation;
  // False only when the store saw no lifecycle request of the instance.
  bool requests_may_wait = true;
};

// Whether a worker's fenced save ends its claim.
enum class ClaimAfterSave { Keep, Release };

// What a worker's settle answers: `written` is false, with nothing
// written, when the fence failed.
using SettledSave = NotedSave;

class SnapshotStore {
 public:
  virtual ~SnapshotStore() = default;
  // Inserts or replaces the snapshot under its instance id.
  virtual Async<StoreStatus> save_snapshot(const WorkflowSnapshot& snapshot) = 0;
  // A copy of the stored snapshot; NotFound (with the id) when none.
  virtual Async<StoreResult<WorkflowSnapshot>> load_snapshot(std::string_view instance_id) = 0;
  // Removes the snapshot and its task outputs; NotFound when none.
  virtual Async<StoreStatus> delete_snapshot(std::string_view instance_id) = 0;
  // Records one task output; NotFound when no snapshot is stored.
  virtual Async<StoreStatus> save_task_result(std::string_view instance_id, TaskId task_id, SharedBytes output) = 0;
  // Stores the snapshot only when none is stored under its instance id, in
  // one step no other writer comes between; true when it was stored.
  // Instances are created with it under the "fail" and "use_existing"
  // policies, so of callers racing to start one id only one creates it.
  // With `fence`, the fence then stands on the instance created, which
  // carries the fence's mark (see holds_run_write).
  virtual Async<StoreResult<bool>> insert_snapshot_if_absent(const WorkflowSnapshot& snapshot,
                                                             RunFence* fence = nullptr) = 0;
  // save_snapshot, except over a stored instance that has finished
  // (completed, failed or cancelled): then nothing at all is written and the
  // answer is false. A run whose instance was finished by someone else
  // meanwhile learns it here, and reports the stored state, not its own.
  // With `fence` (a durable run's save), written only over the state the
  // fence saw, and never inserted: false, with nothing written, over any
  // other state, also one in progress; the fence stands on what was written.
  virtual Async<StoreResult<bool>> save_snapshot_unless_finished(const WorkflowSnapshot& snapshot,
                                                                 RunFence* fence = nullptr) = 0;
  // The stored snapshot, or none when no snapshot is stored: for a look-up
  // that expects to find nothing at times (admission), so finding nothing is
  // an answer and not a failure. The default asks load_snapshot.
  virtual Async<StoreResult<std::optional<WorkflowSnapshot>>> find_snapshot(std::string_view instance_id);
  // save_snapshot_unless_finished, telling also, when it wrote, whether a
  // lifecycle request of the instance may be pending (see NotedSave). The
  // default answers that one may.
  virtual Async<StoreResult<NotedSave>> save_snapshot_unless_finished_noting_requests(
      const WorkflowSnapshot& snapshot, RunFence* fence = nullptr);
  // The stored snapshot, as load_snapshot gives it, with `fence` set to it
  // (and to the instance's incarnation): where a durable run that resumes
  // the instance starts from.
  virtual Async<StoreResult<WorkflowSnapshot>> load_snapshot_fenced(std::string_view instance_id,
                                                                    RunFence& fence) = 0;
  // Whether what the store holds of the instance now is a durable run's
  // write carrying `fence`'s mark, which an earlier attempt made and lost
  // the answer of: the fence then stands on it. False when another writer's
  // state is there (also one written after it). `written` is the state that
  // write stored where the run knows it (a save, a create, a park); none
  // where the store made it (outputs it recorded, a payload it took). A
  // store without marks compares the stored state with `written`, as it
  // fences, and cannot tell without it: false. Only a write on the instance
  // the fence stands on is the run's.
  virtual Async<StoreResult<bool>> holds_run_write(std::string_view instance_id, const WorkflowSnapshot* written,
                                                   RunFence& fence) = 0;
  // Records several task outputs in one write (under one lock, in one
  // transaction): as save_task_result of each in turn, so the last becomes
  // the task completed last, and a later entry for the same task replaces an
  // earlier one; all are recorded or none is. NotFound when no snapshot is
  // stored. An empty list writes nothing. A fork's branch stores its last
  // node's result and its own record with it: one commit instead of two.
  // True once recorded; with `fence` (a durable run's), recorded only over
  // the state the fence saw, which then stands on what was written: false,
  // with nothing written, over any other.
  virtual Async<StoreResult<bool>> save_task_results(std::string_view instance_id,
                                                     const std::vector<TaskResult>& results,
                                                     RunFence* fence = nullptr) = 0;

  // Checks ahead of a write whether this store could keep a value at all,
  // for callers that must not act first and fail after (a replaced
  // instance deleted, a result taken as a task's success). A refusal is
  // the Serialization error naming the value, its size and the store's
  // limit; the writes themselves refuse the same. A store without a size
  // limit refuses nothing; the defaults are such a store's.
  //
  // The snapshot, as the save of it would carry it.
  virtual StoreStatus check_snapshot_size(const WorkflowSnapshot& snapshot) const;
  // A step's result (named `what`, say "the output of task 'a'") recorded
  // as the task `task_id` in the instance of `snapshot`, in every form a
  // save may carry it: as its task's record and, should it end the run,
  // written into the snapshot; and as the `copies` the moves after it keep
  // of it (a delay it passes through, the node whose chain it ends, a fork
  // position that writes it out beside the fork's other branches), so that
  // no later move of the instance meets a refusal the step's own check did
  // not.
  virtual StoreStatus check_result_size(const WorkflowSnapshot& snapshot, TaskId task_id, std::string_view what,
                                        const SharedBytes& result, const ValueCopies& copies = {}) const;
};

class TaskResultStore {
 public:
  virtual ~TaskResultStore() = default;
  // The recorded output, none when the task has none; NotFound without a
  // snapshot. Outputs stay readable after the instance completed or failed.
  virtual Async<StoreResult<std::optional<SharedBytes>>> load_task_result(std::string_view instance_id,
                                                                          TaskId task_id) = 0;
};

class SignalStore {
 public:
  virtual ~SignalStore() = default;
  virtual Async<StoreStatus> store_signal(std::string_view instance_id, SignalKind kind, SignalRequest request) = 0;
  virtual Async<StoreResult<std::optional<SignalRequest>>> get_signal(std::string_view instance_id,
                                                                      SignalKind kind) = 0;
  virtual Async<StoreStatus> clear_signal(std::string_view instance_id, SignalKind kind) = 0;
  // Applies a pending cancel request to the stored snapshot of an instance in
  // progress and answers true; false without a request, or (request kept)
  // while the instance is not in progress. See default_check_and_cancel.
  virtual Async<StoreResult<bool>> check_and_cancel(std::string_view instance_id,
                                                    std::optional<TaskId> interrupted_at_task) = 0;
  // The same for a pending pause request.
  virtual Async<StoreResult<bool>> check_and_pause(std::string_view instance_id) = 0;
  virtual Async<StoreResult<WorkflowSnapshot>> unpause(std::string_view instance_id) = 0;
  virtual Async<StoreStatus> send_event(std::string_view instance_id, std::string_view signal_name,
                                        SharedBytes payload) = 0;
  virtual Async<StoreResult<std::optional<SharedBytes>>> consume_event(std::string_view instance_id,
                                                                       std::string_view signal_name) = 0;
  // Makes the snapshot that records a taken payload: called with the payload,
  // it answers the snapshot to save (it stays valid until the save is done).
  using EventRecorder = std::function<const WorkflowSnapshot&(const SharedBytes& payload)>;
  // Takes the oldest buffered payload of `signal_name` and saves the snapshot
  // `record` makes of it, as one step: when the save fails, the payload is
  // still the oldest of its buffer, so no event is lost and delivery order is
  // kept. None, with nothing saved, when no payload is buffered. `copies`:
  // the records the nodes after the wait keep of the payload
  // (ValueCopies::records), which a store that limits what an instance
  // holds counts before it takes the payload. With `fence` (a durable
  // run's), the recording is saved only over the state the fence saw, as
  // save_snapshot_unless_finished saves with one; over any other nothing
  // is taken or saved, and the answer is none.
  virtual Async<StoreResult<std::optional<SharedBytes>>> consume_event_and_save(std::string_view instance_id,
                                                                                std::string_view signal_name,
                                                                                EventRecorder record,
                                                                                std::size_t copies = 0,
                                                                                RunFence* fence = nullptr) = 0;
  // What park_at_wait did.
  struct WaitPark {
    // False when the stored instance had finished, or moved on from the
    // state a fence saw: nothing was written.
    bool written = false;
    // The payload that ended the wait instead of the park, none when the
    // instance was parked.
    std::optional<SharedBytes> taken;
  };
  // Parks an instance at a signal wait: saves `parked` (in progress at a wait
  // of `signal_name`) as save_snapshot_unless_finished saves, unless a payload
  // is buffered under that name by then; then the oldest is taken instead and
  // what `record` makes of it saved, as consume_event_and_save does. Which of
  // the two is decided in one step with the write (under the instance's
  // lock), so an event sent before the instance reached its wait is never
  // left buffered beside it for nobody to take. With `fence`, either write
  // is made only over the state the fence saw (see consume_event_and_save).
  virtual Async<StoreResult<WaitPark>> park_at_wait(const WorkflowSnapshot& parked, std::string_view signal_name,
                                                    EventRecorder record, std::size_t copies = 0,
                                                    RunFence* fence = nullptr) = 0;
  // check_and_cancel, then check_and_pause when no cancel was applied: the
  // kind applied, none when neither was. What the run guard does at every
  // step boundary, in one call so that a store can look for both kinds of
  // request at once. With `fence` (a durable run's), only a request of the
  // instance the fence stands on is applied: a run of a replaced instance
  // applies nothing to its replacement, and its next write finds the fence
  // failed.
  virtual Async<StoreResult<std::optional<SignalKind>>> check_and_apply_requests(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task, const RunFence* fence = nullptr) = 0;
};

// A join of a definition a worker runs: where a run of that definition
// stored at the fork's join stands, with the priority and tags its row
// carries there (graph::join_hint).
struct JoinHint {
  DefinitionHash definition_hash;
  TaskHint hint;
};

class TaskClaimStore {
 public:
  virtual ~TaskClaimStore() = default;
  // None while a live lease is held (by any worker); an expired one is taken over.
  virtual Async<StoreResult<std::optional<TaskClaim>>> claim_task(std::string_view instance_id, TaskId task_id,
                                                                  std::string_view worker_id,
                                                                  std::optional<Duration> ttl) = 0;
  // Backend "Claim owned by different worker: {holder}" / NotFound (claim key).
  // With `of`, only a claim on that instance (incarnation) is extended or
  // released: a worker of a replaced instance never touches a claim another
  // process under the same worker id took on its replacement (NotFound).
  virtual Async<StoreStatus> extend_task_claim(std::string_view instance_id, TaskId task_id,
                                               std::string_view worker_id, Duration additional,
                                               std::optional<Incarnation> of = std::nullopt) = 0;
  virtual Async<StoreStatus> release_task_claim(std::string_view instance_id, TaskId task_id,
                                                std::string_view worker_id,
                                                std::optional<Incarnation> of = std::nullopt) = 0;
  virtual Async<StoreResult<std::vector<AvailableTask>>> find_available_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags) = 0;
  // A wake-up queue of one worker's own: every instance that becomes ready
  // at a task after this call is offered to it as a hint (a full queue
  // drops the hint). None, the default, when the store announces nothing:
  // the worker then finds its tasks at its poll ticks alone.
  virtual std::optional<HintReceiver> subscribe_wakeups();

  // The earliest moment still ahead at which an instance that a worker of
  // these tags and definitions may serve stops waiting by the clock (see
  // due_time.hpp), or the lease a worker holds on one runs out (its holder
  // may have died, and a request may wait for it): a worker whose poll
  // found nothing sleeps until then, or
  // until its next tick if that comes sooner. None when no such instance
  // waits for a time. "Ahead" is by the store's clock and by this
  // process's, whichever is earlier, so that neither clock running ahead
  // of the other hides an instance from a worker. The default knows of
  // none: the worker then relies on its ticks.
  virtual Async<StoreResult<std::optional<UtcInstant>>> next_due_time(
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes);

  // Runs stored at a fork's join by an earlier version of the store kept the
  // priority and tags of a branch's task, not the join task's, and so stand
  // aside, taken by no poll, until a worker that runs their definition
  // gives them the join task's: for every such run of a definition among
  // `joins` standing at one of its joins, in progress or paused, the store
  // writes that join's priority and tags in a new version, leaving alone a
  // run that a live claim holds. Answers whether any of those runs still
  // stand aside (held meanwhile), for the worker to ask again at a later
  // look. The default keeps no such runs: false.
  virtual Async<StoreResult<bool>> mend_join_hints(const std::vector<JoinHint>& joins);

  // Answers once the store has answered the least question it can be
  // asked: how a stopping worker tells a store that is slow to answer one
  // of its calls from one that has fallen silent. The default, for a store
  // that answers every call at once, answers at once.
  virtual Async<StoreStatus> ping();

  // The poll of a worker that runs only the definitions in
  // `definition_hashes` (none when empty): find_available_tasks with the
  // instances of other definitions left out before the limit is applied, so
  // that no instance the worker would not run takes the place of one it
  // would. Both stores also apply pending pause and cancel requests of
  // instances that no live claim holds, offer an instance whose current task
  // already has a result (its worker stopped before moving it on) so that a
  // worker finishes it, and move on signal waits whose timeout passed. The
  // default filters find_available_tasks' answer, which cannot keep the
  // others out of the limit.
  virtual Async<StoreResult<std::vector<AvailableTask>>> find_runnable_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes);

  // A worker's save, written only while `fence` holds (checked in the same
  // step as the write, under the same lock or in the same transaction), and,
  // for a completed snapshot, only while no lifecycle request of the
  // instance waits. A save that parks the instance at a signal wait for
  // which a payload is buffered ends that wait with the oldest in the same
  // step (unless a lifecycle request waits, which comes first), so that no
  // instance rests at a wait with a payload waiting for it whatever becomes
  // of the worker after the save.
  // `outputs` are results this save records: they stay readable through
  // load_task_result whatever the snapshot's state, also when it finishes
  // the instance. False, with nothing written, when the fence failed.
  virtual Async<StoreResult<bool>> save_claimed_snapshot(const WorkflowSnapshot& snapshot, const ClaimFence& fence,
                                                         const std::vector<TaskResult>& outputs) = 0;

  // save_claimed_snapshot and, once it wrote and `after` says so, the
  // release of the fence's claim, as one step where the store can; the
  // default makes the two calls. A write moves the fence's stored version
  // to the version written (none where the store cannot tell it). Nothing
  // is released when the fence failed.
  virtual Async<StoreResult<SettledSave>> settle_claimed_snapshot(const WorkflowSnapshot& snapshot, ClaimFence& fence,
                                                                  const std::vector<TaskResult>& outputs,
                                                                  ClaimAfterSave after);

  // The settle that finishes an instance: `last_in_progress`, the instance
  // in progress with its last task's result recorded (and `outputs`), then
  // `finished`, its completed state, releasing the claim. The results of
  // `last_in_progress` stay readable through load_task_result. As
  // settle_claimed_snapshot of `last_in_progress` keeping the claim and
  // then of `finished` releasing it, which the default makes; a store may
  // write both in one step. Nothing more is written once the fence fails.
  // The instance is finished only while no lifecycle request of it waits,
  // as checked with the write that finishes it (a store's claimed save of a
  // completed snapshot writes nothing while one does): otherwise the settle
  // ends with `last_in_progress` written and the claim released, and says
  // so (held_for_request), for the caller to apply the request.
  // The fence's mark goes with `finished`; in two writes, the first carries
  // SettleMark::first_of_two, so that an attempt whose first write finds its
  // fence failed can tell its own earlier write (stored, its answer lost)
  // from another writer's, and go on with the second.
  virtual Async<StoreResult<SettledSave>> settle_finishing_snapshot(const WorkflowSnapshot& last_in_progress,
                                                                    const WorkflowSnapshot& finished,
                                                                    ClaimFence& fence,
                                                                    const std::vector<TaskResult>& outputs);

  // Whether a settle write marked `mark` was stored for the instance,
  // whatever has become of the instance since (moved on, finished). The
  // default answers false, as a store whose failed calls never write
  // anything must.
  virtual Async<StoreResult<bool>> holds_settled_write(std::string_view instance_id, const SettleMark& mark);

  // Ends the signal wait `wait` of an instance still in progress there with
  // the oldest event buffered under its name, in one step: the payload is
  // recorded as the wait's result and the instance moves to the wait's next
  // task, or completes with the payload. False when nothing was buffered or
  // the instance no longer stands there.
  virtual Async<StoreResult<bool>> take_buffered_event(std::string_view instance_id,
                                                       const ExecutionPosition::AtSignal& wait) = 0;
};

// consume_event_and_save for a store without transactions: consume_event,
// then save_snapshot of what `record` makes of the payload (with `fence`,
// save_snapshot_unless_finished under it); when that save fails, or finds
// the fence failed, `give_back` puts the payload back at the head of its
// buffer before the save's error (or none) is answered.
Async<StoreResult<std::optional<SharedBytes>>> consume_then_save(
    SnapshotStore& snapshots, SignalStore& signals, std::string_view instance_id, std::string_view signal_name,
    const SignalStore::EventRecorder& record, const std::function<void(SharedBytes)>& give_back,
    RunFence* fence = nullptr);

// One store offering all four interfaces, as both stores do.
class Store : public SnapshotStore, public TaskResultStore, public SignalStore, public TaskClaimStore {
 public:
  // claim_task and the stored snapshot the claim covers, with the instance's
  // incarnation, as one step: the state is the claimed instance's, never a
  // replacement's made in between. None when the task cannot be claimed now.
  virtual Async<StoreResult<std::optional<ClaimedState>>> claim_and_load(std::string_view instance_id,
                                                                          TaskId task_id,
                                                                          std::string_view worker_id,
                                                                          std::optional<Duration> ttl) = 0;

  // check_and_apply_requests for those who take turns with pooled workers
  // (a worker before and after its task, a poll): a request is applied only
  // while no worker but `holder` (the caller's own claim, when it holds
  // one) holds a live claim on the instance, checked under the same lock as
  // the change and the settle's fence. The worker running the instance's
  // task then applies the request itself once its task has settled, and
  // nobody pauses or cancels the instance under a body that runs, whose
  // outcome would then be thrown away and the body run again. None when
  // nothing was applied: no request, the instance not in progress, or held.
  virtual Async<StoreResult<std::optional<SignalKind>>> apply_requests_unless_claimed(
      std::string_view instance_id, std::optional<TaskId> interrupted_at_task, std::optional<ClaimHolder> holder) = 0;

  // A worker's poll (find_runnable_tasks) that also claims the first task it
  // offers for `worker_id`, with the state the claim covers (the task's
  // `claimed`), as one step where the store can: workers polling at once
  // then never all race for the same first task. The other tasks come
  // unclaimed. The default polls and claims nothing.
  virtual Async<StoreResult<std::vector<AvailableTask>>> find_and_claim_runnable_tasks(
      std::string_view worker_id, std::size_t limit, Duration aging_interval,
      const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
      std::optional<Duration> ttl);
};

// The check operations composed of separate store calls, with no lock or
// transaction across them: get_signal; none -> false. load_snapshot; not in
// progress (nor, for a cancel, paused) -> false, the request left pending. Otherwise mark the loaded copy
// cancelled (paused), save it, clear the request, true. A failing step ends it
// with that step's error and leaves what was done.
Async<StoreResult<bool>> default_check_and_cancel(SnapshotStore& snapshots, SignalStore& signals,
                                                  std::string_view instance_id,
                                                  std::optional<TaskId> interrupted_at_task);
Async<StoreResult<bool>> default_check_and_pause(SnapshotStore& snapshots, SignalStore& signals,
                                                 std::string_view instance_id);

}  // namespace tamzel::persistence
