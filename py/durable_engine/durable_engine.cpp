#include "py/durable_engine/durable_engine.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("DurableEngine(...)"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyDurableEngine(backend, conflict_policy=None)\n--\n\n"
                                  "Durable workflow engine with checkpointing, cancellation, and resume.\n\n"
                                  "The module's checkpointing runtime persists workflow state after each task;\n"
                                  "Python provides the task implementations through a callback dictionary.\n\n"
                                  "Accepts either `InMemoryBackend` or `PostgresBackend`.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The constructor arrives with the backends and the durable engine; until
// then the class cannot be instantiated.
PyType_Spec spec{"builtins.PyDurableEngine", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> durable_engine_type() { return type_slot.get(); }

}  // namespace tamzel::py
