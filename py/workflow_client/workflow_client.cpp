/*
 * Defines the Python type PyWorkflowClient, which writes and reads durable workflow state but
 * never runs a task body. Construction builds a BackendOwner from the call's arguments. Every
 * method reaches that owner through shared_method. Each method body first refuses a call from the
 * owner's own work, then binds its arguments against a Signature. It then reaches the store either
 * by blocking on an asynchronous lifecycle operation with owner.wait or through store_call.
 * Cancel, pause, unpause and send_signal pass straight to the durable engine's request helpers
 * with logging silenced.
 */
#include "py/workflow_client/workflow_client.hpp"

#include <memory>
#include <string>

#include "core/model/snapshot_status.hpp"
#include "py/backend/backend_owner.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"
#include "py/codec.hpp"
#include "py/durable_engine/error_mapping.hpp"
#include "py/durable_engine/instance_id.hpp"
#include "py/durable_engine/lifecycle_requests.hpp"
#include "py/durable_engine/stored_values.hpp"
#include "py/engine/workflow_status.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/execution/lifecycle.hpp"

namespace tamzel::py {

namespace {

using durable_engine::backend_err_to_py;
using durable_engine::RequestLogging;
using durable_engine::runtime_err_to_py;
using persistence::InMemoryBackend;

using Self = BackendOwner;

PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  // A failure to build the owner is raised and no instance is allocated.
  TAMZEL_TRY_ASSIGN(BackendOwner owner, make_backend_owner("PyWorkflowClient", call));
  return new_instance(type, std::move(owner));
}

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkflowClient(...)"); }

// Adapts a body that takes the owner to the fastcall shape: with_shared lends the owner held by
// `self` to Body as a const reference for the length of the call.
template <PyResult<OwnedRef> (*Body)(const Self&, FastArgs)>
PyResult<OwnedRef> shared_method(PyObject* self, FastArgs call) {
  return with_shared<Self>(self, [call](const Self& owner) { return Body(owner, call); });
}

// Positions here are the indexes that args.read and args.raw use below: 0 is the workflow, 1 the
// instance id and 2 the input.
constexpr Param kSubmitParams[] = {{"workflow", true}, {"instance_id", true}, {"input", true}};
constexpr Signature kSubmit{"submit", kSubmitParams};

// The start of a durable run without the walk: the same admission and the
// same initial snapshot, left for workers to pick up.
PyResult<OwnedRef> submit(const Self& owner, FastArgs call) {
  // Checked first, so a refused call binds no arguments and touches no store.
  TAMZEL_TRY(owner.refuse_from_own_body("submit"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSubmit, call));
  TAMZEL_TRY_ASSIGN(std::shared_ptr<const WorkflowDef> def, args.read(0, read_workflow));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(1, durable_engine::read_instance_id));
  // The input stays a borrowed Python object; it is encoded only once no existing instance has
  // answered the call.
  PyObject* input = args.raw(2);

  // Taken from the definition before any store call; it goes into create_instance for the initial
  // snapshot.
  TaskHint first_task = def->continuation->first_task_hint();
  persistence::Store& store = owner.backend.chosen();
  // There are two levels of failure: one from owner.wait itself is raised by the macro, and the
  // lifecycle call's own error is mapped with runtime_err_to_py on the next line.
  TAMZEL_TRY_ASSIGN(auto existing, owner.wait(runtime::lifecycle::check_existing_instance(
                                        store, instance_id, def->definition_hash, owner.conflict_policy)));
  if (!existing) return Err{runtime_err_to_py(existing.error())};
  // When the conflict policy leaves an existing instance to report, its stored status and output
  // are returned and nothing is written.
  if (std::optional<StatusReport>& found = existing.value()) {
    return durable_engine::stored_status_object(instance_id, flat_status_fields(std::move(found->status)), found->output);
  }

  // An input that fails to encode is raised before anything is written.
  TAMZEL_TRY_ASSIGN(Bytes encoded, codec::encode_pyobject(input));
  TAMZEL_TRY_ASSIGN(auto created,
                    owner.wait(runtime::lifecycle::create_instance(store, instance_id, def->definition_hash,
                                                                   std::move(first_task), owner.conflict_policy,
                                                                   share(std::move(encoded)))));
  if (!created) return Err{runtime_err_to_py(created.error())};
  // create_instance can still answer with a StatusReport instead of a fresh creation; that stored
  // status is returned just as with the check above.
  if (auto* existing = std::get_if<StatusReport>(&created.value())) {
    return durable_engine::stored_status_object(instance_id, flat_status_fields(std::move(existing->status)),
                                                existing->output);
  }
  // A freshly created instance is reported as in progress with no output, since no task has run
  // yet.
  return make_workflow_status(flat_status_fields(WorkflowStatus::InProgress{}), OwnedRef());
}

constexpr Param kStatusParams[] = {{"instance_id", true}};
constexpr Signature kStatus{"status", kStatusParams};

// What is stored at this moment, read from the snapshot alone: no clock, no
// pending request, nothing written.
PyResult<OwnedRef> status(const Self& owner, FastArgs call) {
  TAMZEL_TRY(owner.refuse_from_own_body("status"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kStatus, call));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(0, durable_engine::read_instance_id));
  // The id is validated before either store path is taken.
  TAMZEL_TRY(durable_engine::check_instance_id(instance_id));
  // Of the two readers, the first serves an in-memory backend with an immediate load and the
  // second goes through the Store interface. Either error is mapped by backend_err_to_py.
  TAMZEL_TRY_ASSIGN(auto loaded, owner.store_call(
                                     [&](InMemoryBackend& memory) { return memory.load_snapshot_now(instance_id); },
                                     [&](persistence::Store& store) { return store.load_snapshot(instance_id); }));
  if (!loaded) return Err{backend_err_to_py(loaded.error())};
  // Status and output are derived from the loaded state alone.
  StatusReport report = stored_status(loaded->state);
  return durable_engine::stored_status_object(instance_id, flat_status_fields(std::move(report.status)), report.output);
}

constexpr Param kTaskResultParams[] = {{"instance_id", true}, {"task_id", true}};
constexpr Signature kTaskResult{"get_task_result", kTaskResultParams};

PyResult<OwnedRef> get_task_result(const Self& owner, FastArgs call) {
  TAMZEL_TRY(owner.refuse_from_own_body("get_task_result"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kTaskResult, call));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(0, durable_engine::read_instance_id));
  // The task id is taken as plain text; only the instance id goes through check_instance_id.
  TAMZEL_TRY_ASSIGN(std::string task_id, args.read(1, to_text));
  TAMZEL_TRY(durable_engine::check_instance_id(instance_id));
  // Results are filed under the hash of the node's id text.
  const TaskId id = TaskId::from(task_id);
  TAMZEL_TRY_ASSIGN(
      auto found,
      owner.store_call([&](InMemoryBackend& memory) { return memory.load_task_result_now(instance_id, id); },
                       [&](persistence::Store& store) { return store.load_task_result(instance_id, id); }));
  if (!found) return Err{backend_err_to_py(found.error())};
  // A result that was never stored yields None, not an error.
  if (!found.value()) return OwnedRef::none();
  // The two levels of wrapping are stripped, and the stored entry is decoded with both ids given
  // in text form.
  return durable_engine::decode_task_output(instance_id, task_id, **found.value());
}

// These four delegate whole calls, argument binding included, to the shared request helpers,
// asking them to log nothing.
PyResult<OwnedRef> cancel(const Self& owner, FastArgs call) {
  return durable_engine::request_cancel(owner, call, RequestLogging::Silent);
}
PyResult<OwnedRef> pause(const Self& owner, FastArgs call) {
  return durable_engine::request_pause(owner, call, RequestLogging::Silent);
}
PyResult<OwnedRef> unpause(const Self& owner, FastArgs call) {
  return durable_engine::request_unpause(owner, call, RequestLogging::Silent);
}
PyResult<OwnedRef> send_signal(const Self& owner, FastArgs call) {
  return durable_engine::send_signal(owner, call, RequestLogging::Silent);
}

// Every entry goes through shared_method, so each body receives the BackendOwner. The first
// docstring line, ending in "--", is CPython's text-signature form that inspect reads. The
// all-null row ends the table.
PyMethodDef methods[] = {
    {"submit", entry::fastcall_slot<shared_method<submit>>(), entry::kFastcallFlags,
     "submit($self, workflow, instance_id, input)\n--\n\n"
     "Submit a workflow for execution (does not run tasks).\n\n"
     "Creates an initial snapshot so a Worker can pick it up.\n\n"
     "Returns a `WorkflowStatus` indicating the outcome."},
    {"cancel", entry::fastcall_slot<shared_method<cancel>>(), entry::kFastcallFlags,
     "cancel($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a workflow instance."},
    {"pause", entry::fastcall_slot<shared_method<pause>>(), entry::kFastcallFlags,
     "pause($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a workflow instance."},
    {"unpause", entry::fastcall_slot<shared_method<unpause>>(), entry::kFastcallFlags,
     "unpause($self, instance_id)\n--\n\n"
     "Unpause a paused workflow instance."},
    {"send_signal", entry::fastcall_slot<shared_method<send_signal>>(), entry::kFastcallFlags,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal (event) to a workflow instance."},
    {"status", entry::fastcall_slot<shared_method<status>>(), entry::kFastcallFlags,
     "status($self, instance_id)\n--\n\n"
     "Get the current status of a workflow instance."},
    {"get_task_result", entry::fastcall_slot<shared_method<get_task_result>>(), entry::kFastcallFlags,
     "get_task_result($self, instance_id, task_id)\n--\n\n"
     "Get a single task result from a workflow instance.\n\n"
     "Returns the deserialized task output, or `None` if the task was never\n"
     "executed. For completed/failed workflows, the result is recovered from\n"
     "the backend's history or cache."},
    {nullptr, nullptr, 0, nullptr},
};

// With no Py_tp_init slot, construct does all the setup at creation.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorkflowClient(backend, conflict_policy=None)\n--\n\n"
                                  "Client for submitting and controlling workflow instances.\n\n"
                                  "Unlike `DurableEngine`, the client does **not** execute tasks — it only\n"
                                  "creates initial snapshots and stores lifecycle signals. A `Worker`\n"
                                  "picks up and executes the work.\n\n"
                                  "Args:\n"
                                  "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
                                  "    `conflict_policy`: What to do when an `instance_id` already exists.\n"
                                  "        `\"fail\"` (default), `\"use_existing\"`, or `\"terminate_existing\"`.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The flags are only the default ones, without Py_TPFLAGS_BASETYPE, so Python code cannot subclass
// the type. The basic size holds an Instance wrapping the BackendOwner.
PyType_Spec spec{"builtins.PyWorkflowClient", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

// The type is created from spec by type_slot; a failure comes back as the PyResult error.
PyResult<PyTypeObject*> workflow_client_type() { return type_slot.get(); }

}  // namespace tamzel::py
