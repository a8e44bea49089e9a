#pragma once
// PyPostgresBackend: a PostgreSQL connection URL with its pool options, proven
// reachable at construction. Its repr shows neither.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> postgres_backend_type();

}  // namespace tamzel::py
