#include "py/task/task_context.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = TaskContextFields;

PyResult<OwnedRef> repr(PyObject* self) {
  const Self& s = state_of<Self>(self);
  return text_to_py("TaskExecutionContext(workflow_id='" + s.workflow_id + "', instance_id='" + s.instance_id +
                    "', task_id='" + s.task_id + "')");
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Task execution context available from within a running task.\n\n"
                                  "Provides read-only access to workflow and task metadata.\n"
                                  "Retrieve via `get_task_context()`.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyTaskExecutionContext", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

// No executor installs a context yet, so every call is outside a task.
PyResult<OwnedRef> get_task_context(PyObject*) { return OwnedRef::none(); }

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
