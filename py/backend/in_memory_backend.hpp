#pragma once
// PyInMemoryBackend: one in-process store shared by everything built from
// the object (engines, clients, workers); two objects never share anything.
#include <memory>
#include <optional>

#include "persistence/backend_kind.hpp"
#include "persistence/in_memory.hpp"
#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

struct InMemoryBackendState {
  std::shared_ptr<persistence::InMemoryBackend> store;
  BorrowFlag borrow;
};

PyResult<PyTypeObject*> in_memory_backend_type();

// The backend choice that a PyInMemoryBackend stands for: another handle to
// its store. None when `obj` is not a PyInMemoryBackend.
PyResult<std::optional<persistence::BackendKind>> in_memory_backend_kind(PyObject* obj);

}  // namespace tamzel::py
