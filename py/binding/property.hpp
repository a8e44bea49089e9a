#pragma once
// A read-write Python property over one field of an object's state: reads
// take a shared borrow and build a new Python object from the field; writes
// take an exclusive borrow, then read the value as an argument named after the
// property, so a refused value leaves the field unchanged.
#include "py/binding/args.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"

namespace tamzel::py {

// State: the object's state type (with a `borrow` flag); Field: pointer to
// the member; ToPy: field -> PyResult<OwnedRef>; FromPy: converter PyObject*
// -> PyResult<field type>; Name: the property's name.
template <class State, auto Field, auto ToPy, auto FromPy, const char* Name>
struct FieldProperty {
  static PyResult<OwnedRef> get(PyObject* self) {
    return with_shared<State>(self, [](const State& s) { return ToPy(s.*Field); });
  }

  static PyResult<void> set(PyObject* self, PyObject* value) {
    return with_exclusive<State>(self, [value](State& s) -> PyResult<void> {
      TAMZEL_TRY_ASSIGN(s.*Field, read_named(Name, value, FromPy));
      return {};
    });
  }

  static constexpr PyGetSetDef def(const char* doc = nullptr) {
    return PyGetSetDef{Name, entry::getter<get>, entry::setter<set>, doc, nullptr};
  }
};

inline constexpr PyGetSetDef kGetSetEnd{nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace tamzel::py

namespace tamzel::py {

// A read-only Python property over one field of an immutable object's state
// (one made only by the system and never changed afterwards): no borrow is
// needed, and every read builds a new Python object from the field.
template <class State, auto Field, auto ToPy, const char* Name>
struct ReadOnlyField {
  static PyResult<OwnedRef> get(PyObject* self) { return ToPy(state_of<State>(self).*Field); }

  static constexpr PyGetSetDef def(const char* doc = nullptr) {
    return PyGetSetDef{Name, entry::getter<get>, nullptr, doc, nullptr};
  }
};

}  // namespace tamzel::py
