#pragma once
// The module's five exception types, all under WorkflowError (itself a
// built-in RuntimeError). Each type is created on first use into a
// process-wide slot and never replaced, so every module object and every
// raise use the same type object.
#include <string>

#include "py/binding/py_error.hpp"

namespace tamzel::py {

enum class ExcKind {
  WorkflowError,
  TaskError,
  BackendError,
  DeserializationError,
  InstanceAlreadyExistsError,
};

// The type object (borrowed; lives for the process), created when its slot
// is still empty.
PyResult<PyObject*> exception_type(ExcKind kind);

// The error value that raises `kind` with `message` as its one argument; the
// exception object is made only when the error reaches the interpreter.
PyError module_error(ExcKind kind, std::string message);

// Registration row: the type as a new reference.
template <ExcKind Kind>
PyResult<OwnedRef> exception_row(PyObject*) {
  auto type = exception_type(Kind);
  if (!type) return Err{std::move(type).error()};
  return OwnedRef::borrow(type.value());
}

}  // namespace tamzel::py
