#pragma once
// The life of a durable instance around its walks: admission (instance id
// and existing-instance check under the conflict policy), the initial save
// of a run, the preparation of a resume, and finalization, which turns a
// walk's result into the status the caller reports.
//
// Given the run's fence, every store call these make is one of the run's
// calls (RunWrites): tried again while the store itself fails, on the
// clock given, and a create or a save whose answer was lost found for the
// run's own. Without one (a client that only creates an instance), each
// call is made once.
#include <optional>
#include <string_view>
#include <variant>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/snapshot_status.hpp"
#include "core/model/status.hpp"
#include "core/model/task_hint.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::lifecycle {

// At most 256 bytes of UTF-8 (bytes, not characters): no store keeps a
// longer id, so every call that names an instance, whatever it does, makes
// this check before it asks a store.
Result<void, RuntimeError> check_instance_id_length(std::string_view instance_id);

// Not empty, and check_instance_id_length: what the id of a new or resumed
// instance must be.
Result<void, RuntimeError> validate_instance_id(std::string_view instance_id);

// Whether a run (or a submit) may create the instance. None: go on. A
// report: under UseExisting, the existing instance's stored status (and a
// completed one's output), read without the clock; nothing is to be run.
// Errors: an invalid id (under every policy, before the store is read),
// DefinitionMismatch for a stored instance of another definition (under
// Fail and UseExisting alike), InstanceAlreadyExists under Fail, and any
// store failure other than NotFound. TerminateExisting reads nothing: the
// run's preparation replaces whatever is there. With `fence` (the run's, to
// stand on the instance it goes on to create), the look is one of the run's
// calls, tried again while the store fails (see RunWrites) on `clock`.
Async<Result<std::optional<StatusReport>, RuntimeError>> check_existing_instance(
    persistence::Store& store, std::string_view instance_id, const DefinitionHash& definition_hash,
    ConflictPolicy conflict_policy, Clock& clock = system_clock(), persistence::RunFence* fence = nullptr);

// Creates the instance: under TerminateExisting an existing one is first
// deleted with its pending requests, also when it cannot be read back
// (whatever failed the look-up, the delete then reports when it fails too);
// then the initial snapshot (in progress at the first task, with its hint
// and the current trace parent) is created where no instance is stored
// (insert_snapshot_if_absent) and handed back for the walk; under
// TerminateExisting, one stored meanwhile is deleted again. Under Fail and
// UseExisting a caller that another one beat to the id gets what admission
// would give it now, InstanceAlreadyExists or DefinitionMismatch. With
// `fence`, the fence of the run that walks it stands on the instance created.
Async<Result<WorkflowSnapshot, RuntimeError>> prepare_run(persistence::Store& store, std::string_view instance_id,
                                                          DefinitionHash definition_hash, TaskHint first_task,
                                                          ConflictPolicy conflict_policy, SharedBytes input,
                                                          Clock& clock = system_clock(),
                                                          persistence::RunFence* fence = nullptr);

// A run's start: the new instance's snapshot, ready to walk, or, under
// UseExisting when another caller created the id first, the status of the
// instance that caller created (with a completed one's output).
using CreatedInstance = std::variant<WorkflowSnapshot, StatusReport>;

// prepare_run for the callers that start instances (the durable engine's run
// and the client's submit): the same, except that under UseExisting a caller
// beaten to the id reports the stored instance, as admission would have.
Async<Result<CreatedInstance, RuntimeError>> create_instance(persistence::Store& store, std::string_view instance_id,
                                                             DefinitionHash definition_hash, TaskHint first_task,
                                                             ConflictPolicy conflict_policy, SharedBytes input,
                                                             Clock& clock = system_clock(),
                                                             persistence::RunFence* fence = nullptr);

struct ResumeOutcome {
  // In progress and not held back: the snapshot to walk and its input.
  struct Ready {
    WorkflowSnapshot snapshot;
    SharedBytes input;
  };
  // Completed, failed or cancelled.
  struct AlreadyTerminal {
    WorkflowStatus status;
  };
  struct Paused {
    WorkflowStatus status;
  };
  // Parked, and resolving the park gave a status: an applied request, a
  // wait not yet due, or completion of a parked last node; or the status
  // stored by another writer that moved the instance on meanwhile.
  struct NotReady {
    WorkflowStatus status;
  };
  std::variant<Ready, AlreadyTerminal, Paused, NotReady> value;
};

// Loads the instance (NotFound is an error here), requires the stored
// definition hash to match (even for a finished instance), answers finished
// and paused instances at once, and resolves a parked position. With
// `fence`, the fence stands on the state loaded, and on what resolving the
// park wrote; an instance moved on by another writer meanwhile is answered
// as stored (NotReady with its stored status).
Async<Result<ResumeOutcome, RuntimeError>> prepare_resume(persistence::Store& store, std::string_view instance_id,
                                                          const DefinitionHash& definition_hash,
                                                          Clock& clock = system_clock(),
                                                          persistence::RunFence* fence = nullptr);

// The input of a resumed walk: the last completed task's output, or the
// initial input while nothing has completed.
// CannotResume when the instance is not in progress or no value is left.
Result<SharedBytes, RuntimeError> get_resume_input(const WorkflowSnapshot& snapshot);

// Turns a walk's result into a status. An output completes the instance;
// any other error but a storage error fails it; either is reported once it
// is saved, and a failed save is answered as the storage error. Cancel and
// pause read their details back from the store. Parks answer waiting or
// awaiting a signal from the error's own data. A storage error leaves the
// instance as its last save did and is answered as it is. When the store
// finds the instance moved on by another writer meanwhile (finished, or past
// where the run left it), its stored status is the answer. The save is made
// under `fence`, the run's, when given.
Async<Result<StatusReport, RuntimeError>> finalize_execution(persistence::Store& store,
                                                             WorkflowSnapshot& snapshot,
                                                             Result<SharedBytes, RuntimeError> result,
                                                             Clock& clock = system_clock(),
                                                             persistence::RunFence* fence = nullptr);

}  // namespace tamzel::runtime::lifecycle
