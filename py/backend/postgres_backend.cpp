#include "py/backend/postgres_backend.hpp"

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = NoState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("PostgresBackend(...)"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyPostgresBackend(url, *, max_connections=None, min_connections=None, "
                                  "acquire_timeout_secs=None, idle_timeout_secs=None, max_lifetime_secs=None, "
                                  "statement_timeout_secs=None, idle_in_transaction_session_timeout_secs=None)\n--\n\n"
                                  "Python-exposed `PostgreSQL` persistence backend.\n\n"
                                  "Connects to a `PostgreSQL` database and stores workflow snapshots durably.\n"
                                  "Runs migrations automatically on first connect.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

// The constructor arrives with the PostgreSQL store; until then the class
// cannot be instantiated.
PyType_Spec spec{"builtins.PyPostgresBackend", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> postgres_backend_type() { return type_slot.get(); }

}  // namespace tamzel::py
