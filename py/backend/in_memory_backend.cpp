#include "py/backend/in_memory_backend.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("InMemoryBackend()"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyInMemoryBackend()\n--\n\n"
                                  "Python-exposed in-memory persistence backend.\n\n"
                                  "Stores workflow snapshots in memory. Suitable for testing and development.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The constructor arrives with the in-memory store; until then the class
// cannot be instantiated.
PyType_Spec spec{"builtins.PyInMemoryBackend", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> in_memory_backend_type() { return type_slot.get(); }

}  // namespace tamzel::py
