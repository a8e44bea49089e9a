/*
 * Exposes a durable workflow engine to Python as the PyDurableEngine class, each instance holding
 * a BackendOwner made when it is constructed. Every method in the table goes through
 * shared_method, which borrows that owner shared and passes the raw call on. run and resume bind
 * their arguments, block on the owner's runtime through wait_for_run with a RunInterruption, and
 * turn the resulting status into a Python object. cancel, pause, send_signal and unpause hand the
 * whole call to request helpers. The type object is built from spec on the first
 * durable_engine_type call and reused after that.
 */
#include "py/durable_engine/durable_engine.hpp"

#include <memory>
#include <string>
#include <thread>

#include "core/log/log.hpp"
#include "py/backend/backend_owner.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"
#include "py/codec.hpp"
#include "py/durable_engine/durable_walk.hpp"
#include "py/durable_engine/error_mapping.hpp"
#include "py/durable_engine/instance_id.hpp"
#include "py/durable_engine/lifecycle_requests.hpp"
#include "py/durable_engine/run_interruption.hpp"
#include "py/durable_engine/stored_values.hpp"
#include "py/durable_engine/log_target.hpp"
#include "py/engine/workflow_status.hpp"
#include "py/flow/workflow.hpp"
#include "runtime/execution/lifecycle.hpp"

namespace tamzel::py {

namespace {

using durable_engine::BodyHost;
using durable_engine::kLogTarget;
using durable_engine::RunInterruption;
using durable_engine::wait_for_run;
using durable_engine::RequestLogging;
using durable_engine::runtime_err_to_py;
using durable_engine::stored_status_object;
using tamzel::log::Level;

using Self = BackendOwner;

// Builds the backend owner from the constructor's arguments, then moves it into a new instance of
// `type`; if the first step fails, no instance is made.
PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BackendOwner owner, make_backend_owner("PyDurableEngine", call));
  return new_instance(type, std::move(owner));
}

// Fixed text: the repr shows nothing of the instance's state.
PyResult<OwnedRef> repr(PyObject*) { return text_to_py("DurableEngine(...)"); }

// Every method reaches the engine's backend and runtime under a shared
// borrow: several threads may use one engine at once.
template <PyResult<OwnedRef> (*Body)(const Self&, FastArgs)>
PyResult<OwnedRef> shared_method(PyObject* self, FastArgs call) {
  // The lambda copies the call view and forwards it with the borrowed owner, so each Body is
  // written against BackendOwner alone and never sees `self`.
  return with_shared<Self>(self, [call](const Self& owner) { return Body(owner, call); });
}

// Parameter names in positional order; bind maps the call onto them, and the indices that run
// passes to args.read and args.raw follow this order.
constexpr Param kRunParams[] = {{"workflow", true}, {"instance_id", true}, {"input", true}, {"task_registry", true}};
constexpr Signature kRun{"run", kRunParams};

PyResult<OwnedRef> run(const Self& owner, FastArgs call) {
  // Checked before binding, so this refusal is reported ahead of any argument error.
  TAMZEL_TRY(owner.refuse_from_own_body("run"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kRun, call));
  TAMZEL_TRY_ASSIGN(std::shared_ptr<const WorkflowDef> def, args.read(0, read_workflow));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(1, durable_engine::read_instance_id));
  // Kept as a borrowed raw object; it is encoded only after the store shows no existing instance.
  PyObject* input = args.raw(2);
  TAMZEL_TRY_ASSIGN(OwnedRef registry, args.read(3, to_dict));

  // Taken from the continuation before any store call, and moved into run_new_instance below.
  TaskHint first_task = def->continuation->first_task_hint();
  TZ_EVENT(Level::Info, kLogTarget, "starting durable workflow execution", {"workflow_id", def->workflow_id},
           {"instance_id", instance_id});
  // The same chosen store serves both the existence check and the new run.
  persistence::Store& store = owner.backend.chosen();
  // Ctrl-C while this waits, or a body that raises KeyboardInterrupt or
  // SystemExit, stops the run and is raised here.
  RunInterruption interruption(owner.runtime->context());
  // Every store call of the run, its first look included, is made under
  // the run's fence: so each is tried again while the store fails.
  persistence::RunFence fence;

  // Two layers of failure: TAMZEL_TRY returns an error of the wait itself, such as the
  // interruption's exception, while `existing` is the runtime's own result, whose error the next
  // line maps to a Python exception.
  TAMZEL_TRY_ASSIGN(auto existing,
                    wait_for_run(owner,
                                 runtime::lifecycle::check_existing_instance(store, instance_id, def->definition_hash,
                                                                             owner.conflict_policy,
                                                                             interruption.clock(), &fence),
                                 interruption));
  if (!existing) return Err{runtime_err_to_py(existing.error())};
  if (std::optional<StatusReport>& found = existing.value()) {
    // Under use_existing the stored instance answers as it stands: neither
    // run nor resumed, and the new input is never encoded.
    WorkflowStatusFields fields = flat_status_fields(std::move(found->status));
    // Copied because `fields` is moved into stored_status_object, and the log line after that
    // still needs the status text.
    const std::string status = fields.status;
    TAMZEL_TRY_ASSIGN(OwnedRef result, stored_status_object(instance_id, std::move(fields), found->output));
    TZ_EVENT(Level::Info, kLogTarget, "durable workflow execution finished (existing instance)", {"status", status});
    return result;
  }

  TAMZEL_TRY_ASSIGN(Bytes encoded, codec::encode_pyobject(input));
  // Hands the run this object's runtime, the id of the thread that waits here, and the
  // interruption this wait watches.
  const BodyHost host{owner.runtime.get(), std::this_thread::get_id(), &interruption};
  TAMZEL_TRY_ASSIGN(auto report,
                    wait_for_run(owner,
                                 durable_engine::run_new_instance(store, def, instance_id, std::move(first_task),
                                                                  owner.conflict_policy, share(std::move(encoded)),
                                                                  registry.get(), host, fence),
                                 interruption));
  // The runtime's own failure is mapped as after the existence check.
  if (!report) return Err{runtime_err_to_py(report.error())};
  WorkflowStatusFields fields = flat_status_fields(std::move(report->status));
  TZ_EVENT(Level::Info, kLogTarget, "durable workflow execution finished", {"status", fields.status});
  return stored_status_object(instance_id, std::move(fields), report->output);
}

constexpr Param kResumeParams[] = {{"workflow", true}, {"instance_id", true}, {"task_registry", true}};
constexpr Signature kResume{"resume", kResumeParams};

PyResult<OwnedRef> resume(const Self& owner, FastArgs call) {
  TAMZEL_TRY(owner.refuse_from_own_body("resume"));
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kResume, call));
  TAMZEL_TRY_ASSIGN(std::shared_ptr<const WorkflowDef> def, args.read(0, read_workflow));
  TAMZEL_TRY_ASSIGN(std::string instance_id, args.read(1, durable_engine::read_instance_id));
  TAMZEL_TRY_ASSIGN(OwnedRef registry, args.read(2, to_dict));

  TZ_EVENT(Level::Info, kLogTarget, "resuming workflow from checkpoint", {"workflow_id", def->workflow_id},
           {"instance_id", instance_id});
  // Unlike run, resume makes no existence check, uses no fence and encodes no input; the instance
  // id and registry are all it passes besides the definition.
  RunInterruption interruption(owner.runtime->context());
  const BodyHost host{owner.runtime.get(), std::this_thread::get_id(), &interruption};
  TAMZEL_TRY_ASSIGN(auto report,
                    wait_for_run(owner,
                                 durable_engine::resume_instance(owner.backend.chosen(), def, instance_id,
                                                                 registry.get(), host),
                                 interruption));
  if (!report) return Err{runtime_err_to_py(report.error())};
  // Flattened and converted as in run, but no finishing log event is written.
  return stored_status_object(instance_id, flat_status_fields(std::move(report->status)), report->output);
}

// The four request methods forward the whole unparsed call to helpers, passing
// RequestLogging::Engine; binding and checking of their arguments happen there.
PyResult<OwnedRef> cancel(const Self& owner, FastArgs call) {
  return durable_engine::request_cancel(owner, call, RequestLogging::Engine);
}
PyResult<OwnedRef> pause(const Self& owner, FastArgs call) {
  return durable_engine::request_pause(owner, call, RequestLogging::Engine);
}
PyResult<OwnedRef> send_signal(const Self& owner, FastArgs call) {
  return durable_engine::send_signal(owner, call, RequestLogging::Engine);
}
PyResult<OwnedRef> unpause(const Self& owner, FastArgs call) {
  return durable_engine::request_unpause(owner, call, RequestLogging::Engine);
}

// CPython reads the text before each "--" line as the method's __text_signature__, so inspect
// reports the listed parameters; the table ends with an all-null sentinel entry.
PyMethodDef methods[] = {
    {"run", entry::fastcall_slot<shared_method<run>>(), entry::kFastcallFlags,
     "run($self, workflow, instance_id, input, task_registry)\n--\n\n"
     "Run a workflow to completion with checkpointing."},
    {"resume", entry::fastcall_slot<shared_method<resume>>(), entry::kFastcallFlags,
     "resume($self, workflow, instance_id, task_registry)\n--\n\n"
     "Resume a workflow from a saved checkpoint."},
    {"cancel", entry::fastcall_slot<shared_method<cancel>>(), entry::kFastcallFlags,
     "cancel($self, instance_id, reason=None, cancelled_by=None)\n--\n\n"
     "Request cancellation of a running workflow."},
    {"pause", entry::fastcall_slot<shared_method<pause>>(), entry::kFastcallFlags,
     "pause($self, instance_id, reason=None, paused_by=None)\n--\n\n"
     "Request pausing of a running workflow."},
    {"send_signal", entry::fastcall_slot<shared_method<send_signal>>(), entry::kFastcallFlags,
     "send_signal($self, instance_id, signal_name, payload)\n--\n\n"
     "Send an external signal (event) to a workflow instance.\n\n"
     "The payload is buffered per (`instance_id`, `signal_name`) in FIFO order.\n"
     "The next time the workflow resumes and reaches the matching\n"
     "`wait_for_signal` node, it will consume the oldest buffered event."},
    {"unpause", entry::fastcall_slot<shared_method<unpause>>(), entry::kFastcallFlags,
     "unpause($self, instance_id)\n--\n\n"
     "Unpause a paused workflow so it can be resumed."},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new builds through construct, and tp_dealloc is dealloc_instance for the same BackendOwner
// instance layout.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyDurableEngine(backend, conflict_policy=None)\n--\n\n"
                                  "Durable workflow engine with checkpointing, cancellation, and resume.\n\n"
                                  "The module's checkpointing runtime persists workflow state after each task;\n"
                                  "Python provides the task implementations through a callback dictionary.\n\n"
                                  "Accepts either `InMemoryBackend` or `PostgresBackend`.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the class cannot be subclassed from Python; the basic size is that
// of Instance<BackendOwner>, with no variable-size items.
PyType_Spec spec{"builtins.PyDurableEngine", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

// The first call creates the type from spec; later calls and re-imports get the same object, and a
// creation failure comes back as the error.
PyResult<PyTypeObject*> durable_engine_type() { return type_slot.get(); }

}  // namespace tamzel::py
