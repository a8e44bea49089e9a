#pragma once
// A class's type object, created on first use and shared by the whole
// process: every module object (a re-import, a second module object) and
// every instance the system makes use the one type stored here.
#include <atomic>
#include <string_view>

#include "py/binding/py_error.hpp"

namespace tamzel::py {

class TypeSlot {
 public:
  // `spec` is the class's static creation data; its name must be
  // "builtins.<Name>" so that Python reports `__module__` "builtins".
  explicit constexpr TypeSlot(PyType_Spec* spec) : spec_(spec) {}
  TypeSlot(const TypeSlot&) = delete;
  TypeSlot& operator=(const TypeSlot&) = delete;

  // The stored type (a borrowed reference valid for the life of the process),
  // creating it when the slot is empty. Two threads that both find the slot
  // empty may each build a type; the first one stored wins and the other is
  // discarded, so every caller gets the same object.
  PyResult<PyTypeObject*> get();

 private:
  PyType_Spec* spec_;
  std::atomic<PyTypeObject*> type_{nullptr};
};

// The short name of a type ("PyWorkflow" for "builtins.PyWorkflow").
std::string_view short_type_name(PyTypeObject* type);

}  // namespace tamzel::py
