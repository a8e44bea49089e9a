#pragma once
// Storage and engine errors as the module's exception types, the error's
// display text being the message.
#include "persistence/backend_error.hpp"
#include "py/binding/py_error.hpp"
#include "runtime/error.hpp"

namespace tamzel::py::durable_engine {

// Always _tamzel.BackendError.
PyError backend_err_to_py(const BackendError& error);

// By case: a storage error is _tamzel.BackendError, a codec failure
// _tamzel.DeserializationError, a task body's error _tamzel.TaskError, an
// existing instance _tamzel.InstanceAlreadyExistsError, and every other case
// (workflow errors, build errors, join failures, invalid instance ids)
// _tamzel.WorkflowError.
PyError runtime_err_to_py(const runtime::RuntimeError& error);

}  // namespace tamzel::py::durable_engine
