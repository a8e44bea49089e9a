#pragma once
// PyWorkerHandle: a running worker's shutdown and join; made only by
// PyWorker.start.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> worker_handle_type();

}  // namespace tamzel::py
