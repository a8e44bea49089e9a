#include "py/engine/workflow_status.hpp"

#include "core/text/debug_quote.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = WorkflowStatusState;

// An optional text in debug form: None, or Some("...") with the text quoted.
std::string debug_optional(const std::optional<std::string>& text) {
  if (!text) return "None";
  return "Some(" + text::debug_quote(*text) + ")";
}

std::string repr_text(const WorkflowStatusFields& f) {
  if (f.status == "completed") return "WorkflowStatus::Completed";
  if (f.status == "failed") return "WorkflowStatus::Failed(" + f.error.value_or("") + ")";
  if (f.status == "paused") {
    return "WorkflowStatus::Paused(reason=" + debug_optional(f.reason) + ", by=" + debug_optional(f.paused_by) + ")";
  }
  if (f.status == "cancelled") {
    return "WorkflowStatus::Cancelled(reason=" + debug_optional(f.reason) + ", by=" + debug_optional(f.cancelled_by) +
           ")";
  }
  if (f.status == "waiting") {
    return "WorkflowStatus::Waiting(delay_id=" + debug_optional(f.delay_id) + ", wake_at=" + debug_optional(f.wake_at) +
           ")";
  }
  if (f.status == "awaiting_signal") {
    return "WorkflowStatus::AwaitingSignal(signal_name=" + debug_optional(f.signal_name) +
           ", signal_id=" + debug_optional(f.signal_id) + ", wake_at=" + debug_optional(f.wake_at) + ")";
  }
  return "WorkflowStatus::" + f.status;
}

PyResult<OwnedRef> repr(PyObject* self) {
  return with_shared<Self>(self, [](const Self& s) { return text_to_py(repr_text(s.fields)); });
}

// The output is a Python object that user code may make refer back to the
// status, so the status takes part in garbage collection.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(state_of<Self>(self).output.get());
  return 0;
}

int clear(PyObject* self) {
  OwnedRef dropped = std::move(state_of<Self>(self).output);
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-exposed workflow status.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkflowStatus", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_status_type() { return type_slot.get(); }

PyResult<OwnedRef> make_workflow_status(WorkflowStatusFields fields, OwnedRef output) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, workflow_status_type());
  return new_instance(type, Self{std::move(fields), std::move(output), {}});
}

}  // namespace tamzel::py
