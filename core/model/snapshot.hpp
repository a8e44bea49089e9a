#pragma once
// The durable state of one workflow instance: where the run stands, the
// outputs of the tasks it has completed, its retry, deadline and loop
// bookkeeping, and the routing data (priority, tags, trace parent) workers
// and stores read. A snapshot is a plain value: no I/O, no locking, and no
// operation fails. An operation called in a state where it does not act
// changes nothing and drops its argument; callers check the state where it
// matters.
//
// Every operation that reads the clock takes `now` as a trailing argument
// defaulting to the current time, so tests can pin it and production code
// never passes it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/bytes.hpp"
#include "core/model/hash32.hpp"
#include "core/model/persistent_task_map.hpp"
#include "core/model/status.hpp"
#include "core/model/task.hpp"
#include "core/model/task_hint.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"

namespace tamzel {

// Byte strings are shared, never copied: a snapshot copy shares its outputs.
// Equality compares contents; a null handle counts as empty.
bool bytes_equal(const SharedBytes& a, const SharedBytes& b);
// The one shared empty buffer, for outputs that carry nothing.
const SharedBytes& empty_bytes();
// A missing buffer read as empty, so no reader has to test for it.
inline SharedBytes or_empty(SharedBytes bytes) { return bytes ? std::move(bytes) : empty_bytes(); }

// TaskIds are SHA-256 outputs already: maps keyed by them hash the id's own
// bytes instead of hashing a hash.
template <class V>
using TaskIdMap = std::unordered_map<TaskId, V, Hash32Hasher>;

struct TaskResult {
  TaskId task_id;
  SharedBytes output;

  friend bool operator==(const TaskResult& a, const TaskResult& b) {
    return a.task_id == b.task_id && bytes_equal(a.output, b.output);
  }
};

// Saved after every step and copied by the stores at each save: copies share
// their entries, so a step costs the same however many came before it.
using CompletedTasks = PersistentTaskMap<TaskResult>;
// Fork branch results, keyed by branch id text.
using BranchResults = std::unordered_map<std::string, TaskResult>;

struct TaskRetryState {
  std::uint32_t attempts = 0;  // failed attempts so far
  RetryPolicy policy;          // the policy given at the latest failure
  std::string last_error;
  std::optional<std::string> last_failed_worker;
  UtcInstant next_retry_at;

  friend bool operator==(const TaskRetryState&, const TaskRetryState&) = default;
};

struct TaskDeadline {
  TaskId task_id;
  UtcInstant deadline;
  std::uint64_t timeout_ms = 0;  // kept so the deadline can be renewed

  friend bool operator==(const TaskDeadline&, const TaskDeadline&) = default;
};

struct PauseRequest {
  std::optional<std::string> reason;
  std::optional<std::string> paused_by;
  UtcInstant requested_at;

  static PauseRequest make(std::optional<std::string> reason, std::optional<std::string> paused_by,
                           UtcInstant now = UtcInstant::now()) {
    return {std::move(reason), std::move(paused_by), now};
  }
};

// Where an in-progress or paused run stands.
class ExecutionPosition {
 public:
  struct NotStarted {
    friend bool operator==(const NotStarted&, const NotStarted&) = default;
  };
  struct AtTask {
    TaskId task_id;
    friend bool operator==(const AtTask&, const AtTask&) = default;
  };
  struct AtFork {
    TaskId fork_id;
    BranchResults completed_branches;
    UtcInstant wake_at;
    friend bool operator==(const AtFork&, const AtFork&) = default;
  };
  struct AtJoin {
    TaskId join_id;
    BranchResults completed_branches;
    friend bool operator==(const AtJoin&, const AtJoin&) = default;
  };
  struct AtDelay {
    TaskId delay_id;
    UtcInstant entered_at;
    UtcInstant wake_at;
    std::optional<TaskId> next_task_id;  // absent when the delay ends the workflow
    friend bool operator==(const AtDelay&, const AtDelay&) = default;
  };
  struct AtSignal {
    TaskId signal_id;
    std::string signal_name;
    std::optional<UtcInstant> wake_at;  // the end of the wait's timeout
    std::optional<TaskId> next_task_id;
    friend bool operator==(const AtSignal&, const AtSignal&) = default;
  };
  struct InLoop {
    TaskId loop_id;
    std::uint32_t iteration = 0;
    std::optional<TaskId> next_task_id;
    friend bool operator==(const InLoop&, const InLoop&) = default;
  };
  using Variant = std::variant<NotStarted, AtTask, AtFork, AtJoin, AtDelay, AtSignal, InLoop>;

  ExecutionPosition() = default;
  template <class Alt>
    requires std::is_constructible_v<Variant, Alt&&> &&
             (!std::is_same_v<std::remove_cvref_t<Alt>, ExecutionPosition>)
  ExecutionPosition(Alt&& alt) : value_(std::forward<Alt>(alt)) {}

  // The variant name, which is also the position kind stores write:
  // "NotStarted", "AtTask", "AtFork", "AtJoin", "AtDelay", "AtSignal", "InLoop".
  std::string_view kind_text() const;

  template <class Alt>
  bool is() const { return std::holds_alternative<Alt>(value_); }
  template <class Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }
  template <class Alt>
  Alt* get_if() { return std::get_if<Alt>(&value_); }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  friend bool operator==(const ExecutionPosition&, const ExecutionPosition&) = default;

 private:
  Variant value_;
};

class WorkflowSnapshotState {
 public:
  struct InProgress {
    ExecutionPosition position;
    CompletedTasks completed_tasks;
    // The entry whose output is the input of what comes next.
    std::optional<TaskId> last_completed_task_id;
    friend bool operator==(const InProgress&, const InProgress&) = default;
  };
  struct Completed {
    SharedBytes final_output;
    friend bool operator==(const Completed& a, const Completed& b) {
      return bytes_equal(a.final_output, b.final_output);
    }
  };
  struct Failed {
    std::string error;
    friend bool operator==(const Failed&, const Failed&) = default;
  };
  struct Cancelled {
    std::optional<std::string> reason;
    std::optional<std::string> cancelled_by;
    UtcInstant cancelled_at;
    CompletedTasks completed_tasks;
    std::optional<TaskId> interrupted_at_task;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };
  struct Paused {
    std::optional<std::string> reason;
    std::optional<std::string> paused_by;
    UtcInstant paused_at;
    CompletedTasks completed_tasks;
    ExecutionPosition position;
    std::optional<TaskId> last_completed_task_id;
    friend bool operator==(const Paused&, const Paused&) = default;
  };
  using Variant = std::variant<InProgress, Completed, Failed, Cancelled, Paused>;

  WorkflowSnapshotState() = default;
  template <class Alt>
    requires std::is_constructible_v<Variant, Alt&&> &&
             (!std::is_same_v<std::remove_cvref_t<Alt>, WorkflowSnapshotState>)
  WorkflowSnapshotState(Alt&& alt) : value_(std::forward<Alt>(alt)) {}

  // "InProgress", "Completed", "Failed", "Cancelled" or "Paused": the state
  // name messages and stores write.
  std::string_view name() const;

  template <class Alt>
  bool is() const { return std::holds_alternative<Alt>(value_); }
  template <class Alt>
  const Alt* get_if() const { return std::get_if<Alt>(&value_); }
  template <class Alt>
  Alt* get_if() { return std::get_if<Alt>(&value_); }
  const Variant& value() const { return value_; }
  Variant& value() { return value_; }

  // The results map of an in-progress, paused or cancelled state; none for
  // completed and failed, which keep no results.
  const CompletedTasks* completed_tasks() const;
  CompletedTasks* completed_tasks();
  // The position of an in-progress or paused state.
  const ExecutionPosition* position() const;

  // The status a stored state answers with by itself: every state but
  // InProgress (a paused one included); none for InProgress.
  std::optional<WorkflowStatus> as_terminal_status() const;
  // (reason, paused_by) of a paused state; none otherwise.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> pause_details() const;
  // (reason, cancelled_by) of a cancelled state; none otherwise.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> cancellation_details()
      const;

  friend bool operator==(const WorkflowSnapshotState&, const WorkflowSnapshotState&) = default;

 private:
  Variant value_;
};

struct WorkflowSnapshot {
  std::string instance_id;
  DefinitionHash definition_hash;
  WorkflowSnapshotState state;
  std::uint64_t created_at = 0;  // Unix seconds, never changed
  std::uint64_t updated_at = 0;  // Unix seconds, moved by the stamping operations
  std::optional<SharedBytes> initial_input;
  std::optional<TaskDeadline> task_deadline;
  TaskIdMap<TaskRetryState> task_retries;
  TaskIdMap<std::uint32_t> loop_iterations;
  std::optional<std::uint8_t> task_priority;  // absent ranks as kDefaultPriority
  std::vector<std::string> task_tags;
  // Not part of the stored JSON form: a store keeps it beside the blob.
  std::optional<std::string> trace_parent;
  // Set when a task output is recorded, cleared by a store that has written
  // that output to a per-task record of its own. Not part of the JSON form.
  bool last_output_pending = false;
  // The sizes of the outputs a store holds for tasks that have no entry in
  // the results map: a loop body's after its iteration, a finished run's.
  // A read of the instance gives them back with the others, so a store that
  // limits what one read returns counts them too. Set where a read puts
  // outputs back and kept by the changes below: a recorded result takes its
  // task's place, a removed result or a results map the state drops leaves
  // its outputs here. Not part of the JSON form, nor of comparisons.
  TaskIdMap<std::size_t> outputs_outside_results;
  // At a signal wait: how many more records the nodes after the wait keep
  // of the payload it takes (ValueCopies::records), for a store that limits
  // what one read of the instance gives back and ends the wait by itself.
  // Set by whoever parks the instance there; a move elsewhere resets it,
  // and 0 stands for none as for unknown. Not part of the JSON form, nor of
  // comparisons; a store keeps it beside the blob.
  std::size_t payload_copies = 0;

  // In progress at NotStarted, created and updated now.
  static WorkflowSnapshot with_initial_input(std::string instance_id, DefinitionHash definition_hash,
                                             std::optional<SharedBytes> initial_input,
                                             UtcInstant now = UtcInstant::now());

  // State changes. The finishing ones act in every state; mark_paused only
  // in progress, mark_unpaused only paused. All stamp updated_at.
  void mark_completed(SharedBytes final_output, UtcInstant now = UtcInstant::now());
  void mark_failed(std::string error, UtcInstant now = UtcInstant::now());
  // Keeps the results of an in-progress state; from any other state (a
  // paused one included) the cancelled state starts with no results.
  void mark_cancelled(std::optional<std::string> reason, std::optional<std::string> cancelled_by,
                      std::optional<TaskId> interrupted_at_task, UtcInstant now = UtcInstant::now());
  // paused_at is the time of the call, not the request's requested_at.
  void mark_paused(PauseRequest request, UtcInstant now = UtcInstant::now());
  void mark_unpaused(UtcInstant now = UtcInstant::now());

  // Position and results; these act only in progress and stamp there. A
  // new position leaves no payload_copies of the old one.
  void update_position(ExecutionPosition position, UtcInstant now = UtcInstant::now());
  void mark_task_completed(TaskId task_id, SharedBytes output, UtcInstant now = UtcInstant::now());
  // Stamps even when nothing was recorded; last_completed_task_id stays.
  void remove_task_result(TaskId task_id, UtcInstant now = UtcInstant::now());
  // Puts stored outputs back into entries that exist (in progress, paused or
  // cancelled); adds no entry, does not stamp. The sizes of the others go to
  // outputs_outside_results.
  void hydrate_task_outputs(std::vector<std::pair<TaskId, SharedBytes>> outputs);

  // Bookkeeping, acting in every state.
  // Records a failed attempt and returns the time of the next one: the
  // policy's initial delay in whole milliseconds times the multiplier to the
  // power attempts - 1 (f32 power), saturated; stamps.
  UtcInstant record_retry(TaskId task_id, const RetryPolicy& policy, std::string error,
                          std::optional<std::string> worker_id, UtcInstant now = UtcInstant::now());
  void clear_retry_state(TaskId task_id);
  void set_task_deadline(TaskId task_id, Duration timeout, UtcInstant now = UtcInstant::now());
  void refresh_task_deadline(UtcInstant now = UtcInstant::now());
  void set_loop_iteration(TaskId loop_id, std::uint32_t iteration, UtcInstant now = UtcInstant::now());
  void set_task_hint(const TaskHint& hint);

  // Reading.
  const TaskResult* get_task_result(TaskId task_id) const;
  std::optional<SharedBytes> get_task_result_bytes(TaskId task_id) const;
  // In progress only: the output of the entry named by last_completed_task_id.
  std::optional<SharedBytes> get_last_task_output() const;
  const TaskRetryState* get_retry_state(TaskId task_id) const;
  bool has_failed_on_worker(TaskId task_id, std::string_view worker_id) const;
  // In progress only: the wake time of a fork, a delay, or a signal wait
  // with a timeout.
  std::optional<UtcInstant> delay_wake_at() const;
  std::optional<std::string_view> position_kind() const;
  // In progress only: the signal wait the instance stands at; none at any
  // other position.
  const ExecutionPosition::AtSignal* signal_wait() const;

  // Every field but outputs_outside_results and payload_copies, byte
  // strings compared by content.
  friend bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b);

 private:
  void stamp(UtcInstant now);
  // Before the state drops its results map: the outputs the store holds
  // for its entries stay there.
  void set_results_aside();
};

}  // namespace tamzel
