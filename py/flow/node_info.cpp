#include "py/flow/node_info.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NodeInfoFields;

// Immutable once made, so reads need no borrow.
PyResult<OwnedRef> repr(PyObject* self) {
  const Self& s = state_of<Self>(self);
  return text_to_py("NodeInfo(id='" + s.id + "', kind='" + s.kind + "')");
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Metadata about a single node in the workflow DAG.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.NodeInfo", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> node_info_type() { return type_slot.get(); }

PyResult<OwnedRef> make_node_info(NodeInfoFields fields) {
  TAMZEL_TRY(PyTypeObject * type, node_info_type());
  return new_instance(type, std::move(fields));
}

}  // namespace tamzel::py
