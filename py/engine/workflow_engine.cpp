#include "py/engine/workflow_engine.hpp"

#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

constexpr Signature kSignature{"PyWorkflowEngine", {}};

PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY_ASSIGN(BoundArgs args, bind(kSignature, call));
  (void)args;
  return new_instance(type, Self{});
}

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkflowEngine()"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorkflowEngine()\n--\n\n"
                                  "Python-exposed workflow engine.\n\n"
                                  "The module drives all execution itself; Python provides the task\n"
                                  "implementations through `run()`.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkflowEngine", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_engine_type() { return type_slot.get(); }

}  // namespace tamzel::py
