/*
 * Defines NodeInfo, a read-only Python record of one workflow node. Instances come only from
 * make_node_info, because the type forbids instantiation from Python. Each attribute is a getter
 * that converts its field on every read, giving None for an empty optional.
 */
#include "py/flow/node_info.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/property.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NodeInfoFields;

// Immutable once made, so reads need no borrow.
PyResult<OwnedRef> repr(PyObject* self) {
  const Self& s = state_of<Self>(self);
  // For example, id "a" and kind "task" give NodeInfo(id='a', kind='task').
  return text_to_py("NodeInfo(id='" + s.id + "', kind='" + s.kind + "')");
}

PyResult<OwnedRef> text_out(const std::string& v) { return text_to_py(v); }
PyResult<OwnedRef> optional_text_out(const std::optional<std::string>& v) { return optional_to_py(v, text_to_py); }
PyResult<OwnedRef> secs_out(const std::optional<double>& v) { return optional_to_py(v, f64_to_py); }
// A new policy object on every read, so changing it reaches nothing else.
PyResult<OwnedRef> retry_policy_out(const std::optional<RetryPolicyValues>& v) {
  return optional_to_py(v, make_retry_policy);
}
// The uint8_t is widened through u64_to_py, so Python sees an ordinary int.
PyResult<OwnedRef> priority_out(const std::optional<std::uint8_t>& v) {
  return optional_to_py(v, [](std::uint8_t p) { return u64_to_py(p); });
}

constexpr char kId[] = "id";
constexpr char kKind[] = "kind";
constexpr char kPredecessorId[] = "predecessor_id";
constexpr char kTimeoutSecs[] = "timeout_secs";
constexpr char kRetryPolicy[] = "retry_policy";
constexpr char kPriority[] = "priority";

PyGetSetDef getset[] = {
    ReadOnlyField<Self, &Self::id, text_out, kId>::def("Unique node identifier."),
    ReadOnlyField<Self, &Self::kind, text_out, kKind>::def(
        "Node kind: ``\"task\"``, ``\"fork\"``, ``\"delay\"``, ``\"await_signal\"``,\n"
        "``\"branch\"``, ``\"loop\"``, or ``\"child_workflow\"``."),
    ReadOnlyField<Self, &Self::predecessor_id, optional_text_out, kPredecessorId>::def(
        "ID of the preceding node, or ``None`` for the root."),
    ReadOnlyField<Self, &Self::timeout_secs, secs_out, kTimeoutSecs>::def(
        "Timeout in seconds (task timeout, delay duration, or signal timeout)."),
    ReadOnlyField<Self, &Self::retry_policy, retry_policy_out, kRetryPolicy>::def("Retry policy (tasks only)."),
    ReadOnlyField<Self, &Self::priority, priority_out, kPriority>::def("Execution priority 1–5 (tasks only)."),
    kGetSetEnd,
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Metadata about a single node in the workflow DAG.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION makes NodeInfo() called from Python raise TypeError.
PyType_Spec spec{"builtins.NodeInfo", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> node_info_type() { return type_slot.get(); }

// The type is fetched first, so fields are moved into an instance only once the type exists.
PyResult<OwnedRef> make_node_info(NodeInfoFields fields) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, node_info_type());
  return new_instance(type, std::move(fields));
}

}  // namespace tamzel::py
