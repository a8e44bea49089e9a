/*
 * Builds each class's type object lazily from its spec, and cuts a dotted type name down to its
 * last part.
 */
#include "py/binding/type_slot.hpp"

#include <cstring>

namespace tamzel::py {

PyResult<PyTypeObject*> TypeSlot::get() {
  if (PyTypeObject* ready = type_.load(std::memory_order_acquire)) return ready;
  PyObject* created = PyType_FromSpec(spec_);
  if (created == nullptr) return Err{PyError::fetch()};
  PyTypeObject* expected = nullptr;
  if (type_.compare_exchange_strong(expected, reinterpret_cast<PyTypeObject*>(created),
                                    std::memory_order_acq_rel, std::memory_order_acquire)) {
    // The slot keeps this reference for the rest of the process.
    return reinterpret_cast<PyTypeObject*>(created);
  }
  // On a lost race, compare_exchange wrote the winner's type into `expected`; our own new type is
  // released and the winner's is returned.
  Py_DECREF(created);
  return expected;
}

std::string_view short_type_name(PyTypeObject* type) {
  const char* name = type->tp_name;
  const char* dot = std::strrchr(name, '.');
  // A name without a dot is returned whole.
  return dot != nullptr ? std::string_view(dot + 1) : std::string_view(name);
}

}  // namespace tamzel::py
