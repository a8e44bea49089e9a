#include "py/flow/workflow.hpp"

#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A Python-exposed workflow.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkflow", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_type() { return type_slot.get(); }

}  // namespace tamzel::py
