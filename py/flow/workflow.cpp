/*
 * Defines PyWorkflow, the Python handle for a built workflow. It holds a shared, immutable
 * WorkflowDef that only make_workflow puts in place. Getters convert the def's id, hash and
 * metadata JSON to Python values. iter_nodes walks the continuation tree into a list of NodeInfo
 * objects. read_workflow gives other C++ code the shared def behind a Python argument.
 */
#include "py/flow/workflow.hpp"

#include "core/model/node_iter.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/property.hpp"
#include "py/binding/type_slot.hpp"
#include "py/flow/node_info.hpp"

namespace tamzel::py {

namespace {

// Nothing ever changes a built workflow, so it carries no borrow flag: every
// reader (getters, listings, runners) would only ever take it shared.
struct WorkflowState {
  // Shared ownership lets holders of read_workflow's result keep the definition alive after the
  // Python object is gone.
  std::shared_ptr<const WorkflowDef> def;
};
using Self = WorkflowState;

// Reads with no borrow check, because the def is never changed.
const WorkflowDef& def_of(PyObject* self) { return *state_of<Self>(self).def; }

PyResult<OwnedRef> workflow_id(PyObject* self) { return text_to_py(def_of(self).workflow_id); }
// Hex text, the same value build logs as definition_hash.
PyResult<OwnedRef> definition_hash(PyObject* self) { return text_to_py(def_of(self).definition_hash.to_hex()); }
PyResult<OwnedRef> metadata_json(PyObject* self) {
  return optional_to_py(def_of(self).metadata_json, text_to_py);
}

// Copies one walker entry into owned fields. The timeout becomes float seconds, and a non-null
// retry policy is copied into RetryPolicyValues. Empty optionals stay empty and read as None.
NodeInfoFields node_info_fields(const NodeEntry& entry) {
  NodeInfoFields fields;
  fields.id = std::string(entry.id);
  fields.kind = std::string(node_kind_text(entry.kind));
  if (entry.predecessor_id) fields.predecessor_id = std::string(*entry.predecessor_id);
  if (entry.timeout) fields.timeout_secs = entry.timeout->as_secs_f64();
  if (entry.retry_policy != nullptr) fields.retry_policy = retry_policy_values_from(*entry.retry_policy);
  fields.priority = entry.priority;
  return fields;
}

// Walks the tree anew on every call; nothing is cached.
PyResult<OwnedRef> iter_nodes(PyObject* self) {
  const WorkflowDef& def = def_of(self);
  TAMZEL_TRY_ASSIGN(OwnedRef list, checked(PyList_New(0)));
  NodeIter walk(*def.continuation);
  // If any node or append fails, the loop returns that error; the partial list is released with
  // its OwnedRef.
  while (auto entry = walk.next()) {
    TAMZEL_TRY_ASSIGN(OwnedRef node, make_node_info(node_info_fields(*entry)));
    TAMZEL_TRY(checked_status(PyList_Append(list.get(), node.get())));
  }
  return list;
}

PyMethodDef methods[] = {
    {"iter_nodes", entry::noargs<iter_nodes>, METH_NOARGS,
     "iter_nodes($self)\n--\n\n"
     "Return all nodes in topological (execution) order.\n\n"
     "Each :class:`NodeInfo` carries the node's ID, kind, predecessor .."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"workflow_id", entry::getter<workflow_id>, nullptr, nullptr, nullptr},
    {"definition_hash", entry::getter<definition_hash>, nullptr, nullptr, nullptr},
    {"metadata_json", entry::getter<metadata_json>, nullptr, nullptr, nullptr},
    kGetSetEnd,
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A Python-exposed workflow.")},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkflow", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_type() { return type_slot.get(); }

PyResult<OwnedRef> make_workflow(std::shared_ptr<const WorkflowDef> def) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, workflow_type());
  return new_instance(type, Self{std::move(def)});
}

PyResult<std::shared_ptr<const WorkflowDef>> read_workflow(PyObject* obj) {
  TAMZEL_TRY_ASSIGN(PyObject * workflow, instance_of(workflow_type)(obj));
  // Returns another shared_ptr to the same definition, not a copy of it.
  return state_of<Self>(workflow).def;
}

}  // namespace tamzel::py
