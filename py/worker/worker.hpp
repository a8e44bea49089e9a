#pragma once
// PyWorker: a pooled worker's settings and its start.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> worker_type();

}  // namespace tamzel::py
