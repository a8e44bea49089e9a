#include "py/flow/flow_builder.hpp"

#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyFlowBuilder(name)\n--\n\nPython-exposed workflow builder.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The constructor arrives with the core builder; until then the class cannot
// be instantiated.
PyType_Spec spec{"builtins.PyFlowBuilder", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> flow_builder_type() { return type_slot.get(); }

}  // namespace tamzel::py
