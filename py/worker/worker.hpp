#pragma once
// PyWorker: a pooled worker's settings and its start.
#include <string>

#include "py/binding/py_error.hpp"

namespace tamzel::py {

// The worker's settings; the backend, poll interval, claim TTL and tags join
// the worker id when the constructor arrives.
struct WorkerState {
  std::string worker_id;
};

PyResult<PyTypeObject*> worker_type();

}  // namespace tamzel::py
