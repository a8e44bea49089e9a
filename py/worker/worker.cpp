#include "py/worker/worker.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = WorkerState;

PyResult<OwnedRef> repr(PyObject* self) {
  return text_to_py("Worker(id='" + state_of<Self>(self).worker_id + "')");
}

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyWorker(worker_id, backend, poll_interval_secs=30.0, claim_ttl_secs=300.0, "
                                  "tags=None)\n--\n\n"
                                  "Distributed workflow worker.\n\n"
                                  "Polls a backend for available tasks, claims them, and executes them\n"
                                  "using registered Python task functions.\n\n"
                                  "Args:\n"
                                  "    `worker_id`: Unique identifier for this worker node\n"
                                  "    backend: Either `InMemoryBackend()` or `PostgresBackend(url)`\n"
                                  "    `poll_interval_secs`: Seconds between fallback polls (default: 30.0).\n"
                                  "        For PG backends, LISTEN/NOTIFY wakes the worker within ms of\n"
                                  "        a task transitioning to claimable, so this only bounds the\n"
                                  "        worst-case latency for events NOTIFY can't cover (delay\n"
                                  "        expiry, expired claims, lost LISTEN connections).\n"
                                  "    `claim_ttl_secs`: Task claim TTL in seconds (default: 300.0)")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The constructor arrives with the backends and the pooled worker; until then
// the class cannot be instantiated.
PyType_Spec spec{"builtins.PyWorker", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> worker_type() { return type_slot.get(); }

}  // namespace tamzel::py
