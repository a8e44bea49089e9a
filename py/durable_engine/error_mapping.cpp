/*
 * Translates storage and engine errors into the module's Python exceptions, keeping each error's
 * own text as the exception message.
 */
#include "py/durable_engine/error_mapping.hpp"

#include "py/exceptions.hpp"

namespace tamzel::py::durable_engine {

PyError backend_err_to_py(const BackendError& error) { return module_error(ExcKind::BackendError, error.display()); }

PyError runtime_err_to_py(const runtime::RuntimeError& error) {
  ExcKind kind = ExcKind::WorkflowError;
  // Checks run in order and the first match picks the kind; any case that none of them matches
  // stays WorkflowError.
  if (error.as<BackendError>() != nullptr) {
    kind = ExcKind::BackendError;
  } else if (error.as<runtime::CodecError>() != nullptr) {
    kind = ExcKind::DeserializationError;
  } else if (error.as<runtime::RuntimeError::Task>() != nullptr) {
    kind = ExcKind::TaskError;
  } else if (error.as<runtime::RuntimeError::InstanceAlreadyExists>() != nullptr) {
    kind = ExcKind::InstanceAlreadyExistsError;
  }
  return module_error(kind, error.message());
}

}  // namespace tamzel::py::durable_engine
