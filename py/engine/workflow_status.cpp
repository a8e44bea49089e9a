/*
 * Exposes a read-only Python status object that holds a WorkflowStatusFields record and an
 * optional Python output object. Instances come only from make_workflow_status, and
 * flat_status_fields builds the record from a WorkflowStatus. The repr, the getters and the is_*
 * predicates all read the same state through with_shared. The status string decides which optional
 * fields the repr shows, and absent fields read as None. The output may be any Python object, so
 * the type takes part in garbage collection, and traverse and clear cover that reference.
 */
#include "py/engine/workflow_status.hpp"

#include "core/text/debug_quote.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = WorkflowStatusState;

// Optional texts in the repr: None, or Some("...") with the text quoted.
std::string opt(const std::optional<std::string>& text) { return text::debug_optional_text(text); }

// Example: status "failed" with error "boom" gives "WorkflowStatus::Failed(boom)". The error is
// not quoted, unlike the opt fields, and a missing error gives "Failed()".
std::string repr_text(const WorkflowStatusFields& f) {
  if (f.status == "completed") return "WorkflowStatus::Completed";
  if (f.status == "failed") return "WorkflowStatus::Failed(" + f.error.value_or("") + ")";
  if (f.status == "paused") {
    return "WorkflowStatus::Paused(reason=" + opt(f.reason) + ", by=" + opt(f.paused_by) + ")";
  }
  if (f.status == "cancelled") {
    return "WorkflowStatus::Cancelled(reason=" + opt(f.reason) + ", by=" + opt(f.cancelled_by) + ")";
  }
  if (f.status == "waiting") {
    return "WorkflowStatus::Waiting(delay_id=" + opt(f.delay_id) + ", wake_at=" + opt(f.wake_at) + ")";
  }
  if (f.status == "awaiting_signal") {
    return "WorkflowStatus::AwaitingSignal(signal_name=" + opt(f.signal_name) + ", signal_id=" + opt(f.signal_id) +
           ", wake_at=" + opt(f.wake_at) + ")";
  }
  // Any status not matched above, such as "in_progress", is appended as it stands, giving
  // "WorkflowStatus::in_progress".
  return "WorkflowStatus::" + f.status;
}

PyResult<OwnedRef> repr(PyObject* self) {
  return with_shared<Self>(self, [](const Self& s) { return text_to_py(repr_text(s.fields)); });
}

// The output is a Python object that user code may make refer back to the
// status, so the status takes part in garbage collection.
template <std::optional<std::string> WorkflowStatusFields::*Field>
PyResult<OwnedRef> optional_text(PyObject* self) {
  // The field is a pointer-to-member template argument, so this one function serves as the getter
  // for each optional text field. A missing value becomes None through optional_to_py.
  return with_shared<Self>(self, [](const Self& s) { return optional_to_py(s.fields.*Field, text_to_py); });
}

PyResult<OwnedRef> status_text(PyObject* self) {
  return with_shared<Self>(self, [](const Self& s) { return text_to_py(s.fields.status); });
}

// The stored object itself, so two reads give the identical object.
PyResult<OwnedRef> output(PyObject* self) {
  // A null output reads as None. Otherwise clone hands out a new reference to the stored object
  // rather than a fresh object.
  return with_shared<Self>(self, [](const Self& s) -> PyResult<OwnedRef> {
    if (!s.output) return OwnedRef::none();
    return s.output.clone();
  });
}

// Word is a pointer template argument, so it must name an array with static storage, like those
// declared below. The comparison with std::string compares the characters, not the pointer.
template <const char* Word>
PyResult<OwnedRef> status_is(PyObject* self) {
  return with_shared<Self>(self, [](const Self& s) { return bool_to_py(s.fields.status == Word); });
}

// These arrays exist because a string literal cannot be a template argument directly. Each one
// gives status_is the word that its predicate compares against.
constexpr char kInProgress[] = "in_progress";
constexpr char kCompleted[] = "completed";
constexpr char kFailed[] = "failed";
constexpr char kCancelled[] = "cancelled";
constexpr char kPaused[] = "paused";
constexpr char kWaiting[] = "waiting";
constexpr char kAwaitingSignal[] = "awaiting_signal";

PyMethodDef methods[] = {
    {"is_completed", entry::noargs<status_is<kCompleted>>, METH_NOARGS, "is_completed($self)\n--\n\n"},
    {"is_failed", entry::noargs<status_is<kFailed>>, METH_NOARGS, "is_failed($self)\n--\n\n"},
    {"is_cancelled", entry::noargs<status_is<kCancelled>>, METH_NOARGS, "is_cancelled($self)\n--\n\n"},
    {"is_in_progress", entry::noargs<status_is<kInProgress>>, METH_NOARGS, "is_in_progress($self)\n--\n\n"},
    {"is_paused", entry::noargs<status_is<kPaused>>, METH_NOARGS, "is_paused($self)\n--\n\n"},
    {"is_waiting", entry::noargs<status_is<kWaiting>>, METH_NOARGS, "is_waiting($self)\n--\n\n"},
    {"is_awaiting_signal", entry::noargs<status_is<kAwaitingSignal>>, METH_NOARGS,
     "is_awaiting_signal($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

using F = WorkflowStatusFields;

PyGetSetDef getset[] = {
    {"status", entry::getter<status_text>, nullptr, nullptr, nullptr},
    {"error", entry::getter<optional_text<&F::error>>, nullptr, nullptr, nullptr},
    {"reason", entry::getter<optional_text<&F::reason>>, nullptr, nullptr, nullptr},
    {"cancelled_by", entry::getter<optional_text<&F::cancelled_by>>, nullptr, nullptr, nullptr},
    {"paused_by", entry::getter<optional_text<&F::paused_by>>, nullptr, nullptr, nullptr},
    {"output", entry::getter<output>, nullptr, nullptr, nullptr},
    {"wake_at", entry::getter<optional_text<&F::wake_at>>, nullptr,
     "ISO-8601 wake-up timestamp for `waiting` and `awaiting_signal` statuses.", nullptr},
    {"delay_id", entry::getter<optional_text<&F::delay_id>>, nullptr,
     "Delay step identifier (present when status is `waiting`).", nullptr},
    {"signal_id", entry::getter<optional_text<&F::signal_id>>, nullptr,
     "Signal step identifier (present when status is `awaiting_signal`).", nullptr},
    {"signal_name", entry::getter<optional_text<&F::signal_name>>, nullptr,
     "Signal name (present when status is `awaiting_signal`).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// An instance of a heap type made from a spec holds a reference to its type, so the type is
// visited too. Py_VISIT skips a null output.
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(state_of<Self>(self).output.get());
  return 0;
}

int clear(PyObject* self) {
  // Moving the reference into a local nulls the field first, and the reference is released only
  // when the function returns. Code that runs during that release then finds the output already
  // empty.
  OwnedRef dropped = std::move(state_of<Self>(self).output);
  return 0;
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Python-exposed workflow status.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves make_workflow_status as the only way to create instances. HAVE_GC
// is what makes the traverse and clear slots take effect.
PyType_Spec spec{"builtins.PyWorkflowStatus", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_status_type() { return type_slot.get(); }

// Takes ownership of output; a null OwnedRef means no output and reads back as None.
PyResult<OwnedRef> make_workflow_status(WorkflowStatusFields fields, OwnedRef output) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, workflow_status_type());
  return new_instance(type, Self{std::move(fields), std::move(output), {}});
}

// FlatWorkflowStatus::from does the flattening, and each of its fields is then moved one to one
// into the record.
WorkflowStatusFields flat_status_fields(WorkflowStatus status) {
  FlatWorkflowStatus flat = FlatWorkflowStatus::from(std::move(status));
  return WorkflowStatusFields{
      .status = std::move(flat.status),
      .error = std::move(flat.error),
      .reason = std::move(flat.reason),
      .cancelled_by = std::move(flat.cancelled_by),
      .paused_by = std::move(flat.paused_by),
      .wake_at = std::move(flat.wake_at),
      .delay_id = std::move(flat.delay_id),
      .signal_id = std::move(flat.signal_id),
      .signal_name = std::move(flat.signal_name),
  };
}

}  // namespace tamzel::py
