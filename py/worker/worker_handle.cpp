#include "py/worker/worker_handle.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkerHandle(...)"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle for controlling a running worker.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkerHandle", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> worker_handle_type() { return type_slot.get(); }

}  // namespace tamzel::py
