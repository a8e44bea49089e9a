#pragma once
// Filling a module object from a registration table: every row yields one
// object (a class, a function, an exception type) that is added under its
// name, in table order, and listed in the module's __all__.
#include <span>

#include "py/binding/py_error.hpp"
#include "core/base/try.hpp"

namespace tamzel::py {

struct Registration {
  const char* name;
  PyResult<OwnedRef> (*make)(PyObject* module);
};

// Refuses to fill a module in any interpreter but the main one. The
// interpreter itself refuses isolated subinterpreters for a module that
// declares no support for them, but lets legacy ones through; our types live
// in process-wide statics, which no second interpreter may share.
PyResult<void> require_main_interpreter(PyObject* module);

// Adds every row in order. The first failure ends the run with its error;
// the names added before it stay in the module.
PyResult<void> register_all(PyObject* module, std::span<const Registration> rows);

// Appends `name` to __all__ (a list, created when missing) and sets the
// attribute.
PyResult<void> add_to_module(PyObject* module, const char* name, OwnedRef value);

// A built-in function object bound to the module and carrying its name, so
// that `__module__` is the module's name and `__self__` the module.
PyResult<OwnedRef> module_function(PyObject* module, PyMethodDef* def);

// Row makers.
template <PyResult<PyTypeObject*> (*TypeOf)()>
PyResult<OwnedRef> class_row(PyObject*) {
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, TypeOf());
  return OwnedRef::borrow(reinterpret_cast<PyObject*>(type));
}

template <PyMethodDef* (*DefOf)()>
PyResult<OwnedRef> function_row(PyObject* module) {
  return module_function(module, DefOf());
}

}  // namespace tamzel::py
