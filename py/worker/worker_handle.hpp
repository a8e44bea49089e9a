#pragma once
// PyWorkerHandle: a running worker's shutdown and join; made only by
// PyWorker.start.
#include "py/binding/py_error.hpp"
#include "py/worker/worker_thread.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> worker_handle_type();

// A new PyWorkerHandle over a started worker thread.
PyResult<OwnedRef> make_worker_handle(worker::StartedWorker started);

}  // namespace tamzel::py
