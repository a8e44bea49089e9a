#pragma once
// The boundary between the interpreter and our code. Every function the
// interpreter calls (methods, getters and setters, tp_new, tp_repr, module
// exec, module functions) is one of the adapters below: each runs the body
// inside one guard that turns an error value into the Python exception and
// catches every C++ exception, so none ever crosses the C API. The forced
// unwind by which the interpreter's end stops a thread running Python code
// that a body called parks the thread here (see interpreter_end.hpp).
#include "py/binding/args.hpp"
#include "py/binding/interpreter_end.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py::entry {

// Sets a Python exception for the C++ exception being handled. Only valid
// inside a catch block.
void raise_current_cpp_exception() noexcept;

template <class Body>
PyObject* guard_object(Body&& body) noexcept {
  try {
    return parks_on_forced_unwind([&]() -> PyObject* {
      PyResult<OwnedRef> result = body();
      if (!result) {
        std::move(result).error().restore();
        return nullptr;
      }
      return std::move(result).value().release();
    });
  } catch (...) {
    raise_current_cpp_exception();
    return nullptr;
  }
}

template <class Body>
int guard_status(Body&& body) noexcept {
  try {
    return parks_on_forced_unwind([&] {
      PyResult<void> result = body();
      if (!result) {
        std::move(result).error().restore();
        return -1;
      }
      return 0;
    });
  } catch (...) {
    raise_current_cpp_exception();
    return -1;
  }
}

using MethodBody = PyResult<OwnedRef> (*)(PyObject* self, FastArgs args);
using NoArgsBody = PyResult<OwnedRef> (*)(PyObject* self);
using SetterBody = PyResult<void> (*)(PyObject* self, PyObject* value);
using NewBody = PyResult<OwnedRef> (*)(PyTypeObject* type, TupleArgs args);
using ExecBody = PyResult<void> (*)(PyObject* module);

// METH_FASTCALL | METH_KEYWORDS methods.
template <MethodBody Fn>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) noexcept {
  return guard_object([&] { return Fn(self, FastArgs{args, nargsf, kwnames}); });
}

// METH_NOARGS methods and module functions.
template <NoArgsBody Fn>
PyObject* noargs(PyObject* self, PyObject*) noexcept {
  return guard_object([&] { return Fn(self); });
}

template <NoArgsBody Fn>
PyObject* getter(PyObject* self, void*) noexcept {
  return guard_object([&] { return Fn(self); });
}

// Our properties cannot be deleted; the body only ever sees a value.
template <SetterBody Fn>
int setter(PyObject* self, PyObject* value, void*) noexcept {
  return guard_status([&]() -> PyResult<void> {
    if (value == nullptr) return Err{PyError::attribute_error("property has no deleter")};
    return Fn(self, value);
  });
}

template <NoArgsBody Fn>
PyObject* repr(PyObject* self) noexcept {
  return guard_object([&] { return Fn(self); });
}

template <NewBody Fn>
PyObject* new_object(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  return guard_object([&] { return Fn(type, TupleArgs{args, kwargs}); });
}

template <ExecBody Fn>
int exec(PyObject* module) noexcept {
  return guard_status([&] { return Fn(module); });
}

}  // namespace tamzel::py::entry

namespace tamzel::py::entry {

// The flags and the slot value of a method<Fn> row in a PyMethodDef table;
// the interpreter calls the slot with the fast-call signature these flags
// announce, so the cast only satisfies the table's declared type.
inline constexpr int kFastcallFlags = METH_FASTCALL | METH_KEYWORDS;

template <MethodBody Fn>
PyCFunction fastcall_slot() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method<Fn>));
}

}  // namespace tamzel::py::entry
