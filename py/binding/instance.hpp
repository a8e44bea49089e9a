#pragma once
// The memory layout of our Python objects and the borrow discipline on them.
// Every class stores its C++ state after the object header; the state is
// constructed when the object is made and destroyed in tp_dealloc.
#include <new>
#include <type_traits>
#include <utility>

#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"
#include "core/base/try.hpp"

namespace tamzel::py {

// State of a class whose objects carry nothing yet.
struct NoState {};

template <class State>
struct Instance {
  PyObject_HEAD
  State state;
};

template <class State>
State& state_of(PyObject* self) {
  return reinterpret_cast<Instance<State>*>(self)->state;
}

// Makes an object of `type` holding `state`. The state is built before the
// object so that nothing can fail between allocation and construction.
template <class State>
PyResult<OwnedRef> new_instance(PyTypeObject* type, State state) {
  static_assert(std::is_nothrow_move_constructible_v<State>);
  PyObject* raw = type->tp_alloc(type, 0);
  if (raw == nullptr) return Err{PyError::fetch()};
  ::new (static_cast<void*>(&reinterpret_cast<Instance<State>*>(raw)->state)) State(std::move(state));
  return OwnedRef::steal(raw);
}

// tp_dealloc of every class: untrack, destroy the state, free, and drop the
// reference each object of a heap type holds on its type.
template <class State>
void dealloc_instance(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (PyType_HasFeature(type, Py_TPFLAGS_HAVE_GC)) PyObject_GC_UnTrack(self);
  reinterpret_cast<Instance<State>*>(self)->state.~State();
  type->tp_free(self);
  Py_DECREF(type);
}

// The borrow conflicts as the Python exceptions callers see.
PyError borrow_error(BorrowConflict conflict);

// Runs `read(const State&)` under a shared borrow of the object's flag
// (`State::borrow`); a conflicting exclusive borrow fails the call at once.
template <class State, class F>
auto with_shared(PyObject* self, F&& read) -> decltype(read(std::declval<const State&>())) {
  State& state = state_of<State>(self);
  auto guard = borrow_shared(state.borrow);
  if (!guard) return Err{borrow_error(guard.error())};
  return read(static_cast<const State&>(state));
}

// Runs `write(State&)` under an exclusive borrow; any other borrow fails it.
template <class State, class F>
auto with_exclusive(PyObject* self, F&& write) -> decltype(write(std::declval<State&>())) {
  State& state = state_of<State>(self);
  auto guard = borrow_exclusive(state.borrow);
  if (!guard) return Err{borrow_error(guard.error())};
  return write(state);
}

}  // namespace tamzel::py
