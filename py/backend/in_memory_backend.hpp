#pragma once
// PyInMemoryBackend: one in-process store shared by everything built from
// the object.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> in_memory_backend_type();

}  // namespace tamzel::py
