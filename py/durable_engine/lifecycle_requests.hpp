#pragma once
// pause, cancel, unpause and send_signal: the four methods that act on an
// instance only by writing to the backend, shared by PyDurableEngine and
// PyWorkflowClient. Each makes exactly one store call and returns None; a
// storage error is _tamzel.BackendError. Only the engine's calls log.
#include "py/backend/backend_owner.hpp"
#include "py/binding/args.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py::durable_engine {

enum class RequestLogging { Engine, Silent };

PyResult<OwnedRef> request_pause(const BackendOwner& owner, FastArgs call, RequestLogging logging);
PyResult<OwnedRef> request_cancel(const BackendOwner& owner, FastArgs call, RequestLogging logging);
PyResult<OwnedRef> request_unpause(const BackendOwner& owner, FastArgs call, RequestLogging logging);
PyResult<OwnedRef> send_signal(const BackendOwner& owner, FastArgs call, RequestLogging logging);

}  // namespace tamzel::py::durable_engine
