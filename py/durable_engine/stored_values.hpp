#pragma once
// Values read back from a store on their way to Python: task results, final
// outputs and the inputs of task bodies. This module wrote every one of them
// as JSON text, so bytes that do not decode are stored data gone bad, not a
// fault of the caller's or of a task's: they raise _tamzel.BackendError,
// "Serialization error: {what} of instance '{id}' cannot be decoded: {the
// decoder's error}", in place of the decoder's ValueError or JSONDecodeError.
// Only a decoder's Exception says that: one that passes through (a Ctrl-C or
// a signal handler's sys.exit landing in json.loads) says nothing about the
// bytes and is raised as itself, the stored value left as it is.
#include <optional>
#include <string_view>

#include "core/base/bytes.hpp"
#include "persistence/backend_error.hpp"
#include "py/binding/py_error.hpp"
#include "py/engine/workflow_status.hpp"

namespace tamzel::py::durable_engine {

// The storage error for a stored value (`what`: "output of task 'a'", ...)
// whose decoding failed with `error`; `error` itself when it passes through.
PyResult<BackendError> undecodable_stored_value(std::string_view what, std::string_view instance_id,
                                                PyError error);

// A task's stored output as a Python value.
PyResult<OwnedRef> decode_task_output(std::string_view instance_id, std::string_view task_id, const Bytes& output);

// The status object of an instance with its final output decoded. Empty
// bytes are no JSON value: a signal wait that timed out, or a delay without
// a stored value, completes an instance with them as its last node. They
// read as no output, or every later status query would raise.
PyResult<OwnedRef> stored_status_object(std::string_view instance_id, WorkflowStatusFields fields,
                                        const std::optional<SharedBytes>& output);

}  // namespace tamzel::py::durable_engine
