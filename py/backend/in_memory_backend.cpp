/*
 * Defines the PyInMemoryBackend Python type. Each construction makes a fresh InMemoryBackend held
 * by a shared pointer, and in_memory_backend_kind hands out further handles to that same store for
 * the engines and clients built from the object.
 */
#include "py/backend/in_memory_backend.hpp"

#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

namespace {

using Self = InMemoryBackendState;

constexpr Signature kSignature{"PyInMemoryBackend", {}};

// The call is bound against a signature with no parameters before the store is made.
PyResult<OwnedRef> construct(PyTypeObject* type, TupleArgs call) {
  TAMZEL_TRY(bind(kSignature, call));
  return new_instance(type, Self{std::make_shared<persistence::InMemoryBackend>(), {}});
}

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("InMemoryBackend()"); }

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("PyInMemoryBackend()\n--\n\n"
                                  "Python-exposed in-memory persistence backend.\n\n"
                                  "Stores workflow snapshots in memory. Suitable for testing and development.")},
    {Py_tp_new, reinterpret_cast<void*>(entry::new_object<construct>)},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyInMemoryBackend", sizeof(Instance<Self>), 0, Py_TPFLAGS_DEFAULT, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> in_memory_backend_type() { return type_slot.get(); }

PyResult<std::optional<persistence::BackendKind>> in_memory_backend_kind(PyObject* obj) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, in_memory_backend_type());
  // This is an exact type match, so an instance of a subclass is reported as not an in-memory
  // backend.
  if (!Py_IS_TYPE(obj, type)) return std::optional<persistence::BackendKind>{};
  // Copies the shared pointer, not the store, so every handle sees the same snapshots.
  return with_shared<Self>(obj, [](const Self& s) -> PyResult<std::optional<persistence::BackendKind>> {
    return std::optional(persistence::BackendKind::in_memory(s.store));
  });
}

}  // namespace tamzel::py
