/*
 * Binds PyTaskExecutionContext, which Python code cannot instantiate and which make_task_context
 * alone creates. It also binds the module function get_task_context, which builds one from the
 * calling thread's current TaskExecutionContext. The ids are copied into owned strings, the task
 * metadata is converted to TaskMetadataValues, and the workflow metadata is kept as unparsed text.
 * Properties build new Python objects on every read, and json.loads parses workflow_metadata only
 * when it is read.
 */
#include "py/task/task_context.hpp"

#include "core/model/context.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/property.hpp"
#include "py/binding/type_slot.hpp"
#include "py/codec.hpp"

namespace tamzel::py {

namespace {

using Self = TaskContextFields;

PyResult<OwnedRef> repr(PyObject* self) {
  // No borrow is taken, since the fields never change after construction.
  const Self& s = state_of<Self>(self);
  // The ids are inserted between single quotes without escaping. For example, ids "w", "i" and "t"
  // give TaskExecutionContext(workflow_id='w', instance_id='i', task_id='t').
  return text_to_py("TaskExecutionContext(workflow_id='" + s.workflow_id + "', instance_id='" + s.instance_id +
                    "', task_id='" + s.task_id + "')");
}

// Parsed again on every read, so two reads give equal but distinct objects;
// a text that is not JSON raises json's own error here and nowhere else.
PyResult<OwnedRef> workflow_metadata(PyObject* self) {
  const std::optional<std::string>& text = state_of<Self>(self).workflow_metadata;
  // If no metadata text was set on the builder, the property reads None.
  if (!text) return OwnedRef::none();
  TAMZEL_TRY_ASSIGN(PyObject * json, codec::json_module());
  TAMZEL_TRY_ASSIGN(OwnedRef value, text_to_py(*text));
  // checked turns a NULL result from json.loads into this function's error, carrying the exception
  // json raised.
  return checked(PyObject_CallMethod(json, "loads", "O", value.get()));
}

constexpr char kWorkflowId[] = "workflow_id";
constexpr char kInstanceId[] = "instance_id";
constexpr char kTaskId[] = "task_id";
constexpr char kMetadata[] = "metadata";

PyGetSetDef getset[] = {
    ReadOnlyField<Self, &Self::workflow_id, text_to_py, kWorkflowId>::def(),
    ReadOnlyField<Self, &Self::instance_id, text_to_py, kInstanceId>::def(),
    ReadOnlyField<Self, &Self::task_id, text_to_py, kTaskId>::def(),
    // A new PyTaskMetadata on every read: changing it changes nothing here.
    ReadOnlyField<Self, &Self::metadata, make_task_metadata, kMetadata>::def(),
    {"workflow_metadata", entry::getter<workflow_metadata>, nullptr, nullptr, nullptr},
    kGetSetEnd,
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Task execution context available from within a running task.\n\n"
                                  "Provides read-only access to workflow and task metadata.\n"
                                  "Retrieve via `get_task_context()`.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_getset, getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes calling the type from Python raise TypeError, which
// leaves make_task_context as the only way to create one.
PyType_Spec spec{"builtins.PyTaskExecutionContext", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

// A copy of what the running executor installed on this thread (a worker's
// task first, else an engine's task call), or None outside any task.
PyResult<OwnedRef> get_task_context(PyObject*) {
  std::optional<TaskExecutionContext> context = current_task_context();
  if (!context) return OwnedRef::none();
  // Copying the ids and converting the metadata here gives the Python object its own data, which
  // stays valid after the task ends.
  TaskContextFields fields{
      .workflow_id = *context->workflow_id,
      .instance_id = *context->instance_id,
      .task_id = *context->task_id,
      .metadata = task_metadata_values_from(context->metadata),
  };
  // If there is no JSON, the optional stays empty and workflow_metadata reads None.
  if (context->workflow_metadata_json) fields.workflow_metadata = *context->workflow_metadata_json;
  return make_task_context(std::move(fields));
}

PyMethodDef get_task_context_method{
    "get_task_context", entry::noargs<get_task_context>, METH_NOARGS,
    "get_task_context()\n--\n\n"
    "Get the current task execution context.\n\n"
    "Returns `None` if called outside of a task execution.\n\n"
    "```python\n"
    "ctx = get_task_context()\n"
    "if ctx is not None:\n"
    "    print(ctx.task_id, ctx.workflow_id)\n"
    "```"};

}  // namespace

PyResult<PyTypeObject*> task_context_type() { return type_slot.get(); }

PyResult<OwnedRef> make_task_context(TaskContextFields fields) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, task_context_type());
  return new_instance(type, std::move(fields));
}

PyMethodDef* get_task_context_def() { return &get_task_context_method; }

}  // namespace tamzel::py
