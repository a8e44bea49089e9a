#pragma once
// PyWorkerHandle: a running worker's shutdown and join; made only by
// PyWorker.start.
#include <memory>

#include "py/binding/py_error.hpp"
#include "py/worker/live_worker.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> worker_handle_type();

// A new PyWorkerHandle over a live worker thread.
PyResult<OwnedRef> make_worker_handle(std::shared_ptr<worker::LiveWorker> live);

}  // namespace tamzel::py
