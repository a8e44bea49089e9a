#include "py/workflow_client/workflow_client.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkflowClient(...)"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorkflowClient(backend, conflict_policy=None)\n--\n\n"
                                  "Client for submitting and controlling workflow instances.\n\n"
                                  "Unlike `DurableEngine`, the client does **not** execute tasks — it only\n"
                                  "creates initial snapshots and stores lifecycle signals. A `Worker`\n"
                                  "picks up and executes the work.\n\n"
                                  "Args:\n"
                                  "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
                                  "    `conflict_policy`: What to do when an `instance_id` already exists.\n"
                                  "        `\"fail\"` (default), `\"use_existing\"`, or `\"terminate_existing\"`.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The constructor arrives with the backends; until then the class cannot be
// instantiated.
PyType_Spec spec{"builtins.PyWorkflowClient", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> workflow_client_type() { return type_slot.get(); }

}  // namespace tamzel::py
