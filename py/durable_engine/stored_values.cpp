/*
 * Decodes stored JSON bytes back into Python values. An ordinary decoding failure becomes a
 * BackendError naming what was stored and for which instance, while a passing-through exception
 * propagates as itself.
 */
#include "py/durable_engine/stored_values.hpp"

#include <string>

#include "core/base/try.hpp"
#include "py/codec.hpp"
#include "py/durable_engine/error_mapping.hpp"
#include "py/engine/python_task.hpp"

namespace tamzel::py::durable_engine {

namespace {

PyResult<OwnedRef> decode_stored(std::string_view what, std::string_view instance_id, const Bytes& bytes) {
  auto decoded = codec::decode_to_pyobject(as_text(bytes), codec::ValueForm::Plain);
  if (decoded) return std::move(decoded).value();
  // When undecodable_stored_value gives back the decoder's own error, TAMZEL_TRY_ASSIGN returns it
  // unchanged.
  TAMZEL_TRY_ASSIGN(BackendError bad, undecodable_stored_value(what, instance_id, std::move(decoded).error()));
  return Err{backend_err_to_py(bad)};
}

}  // namespace

PyResult<BackendError> undecodable_stored_value(std::string_view what, std::string_view instance_id,
                                                PyError error) {
  // task_error_text failing is the case that lets an error pass through unwrapped.
  TAMZEL_TRY_ASSIGN(std::string cause, engine::task_error_text(std::move(error)));
  return BackendError::serialization(std::string(what) + " of instance '" + std::string(instance_id) +
                                     "' cannot be decoded: " + cause);
}

PyResult<OwnedRef> decode_task_output(std::string_view instance_id, std::string_view task_id, const Bytes& output) {
  return decode_stored("output of task '" + std::string(task_id) + "'", instance_id, output);
}

PyResult<OwnedRef> stored_status_object(std::string_view instance_id, WorkflowStatusFields fields,
                                        const std::optional<SharedBytes>& output) {
  OwnedRef decoded;
  // Absent or empty output leaves decoded default-constructed, so no decoding is attempted.
  if (output && !(*output)->empty()) {
    TAMZEL_TRY_ASSIGN(decoded, decode_stored("final output", instance_id, **output));
  }
  return make_workflow_status(std::move(fields), std::move(decoded));
}

}  // namespace tamzel::py::durable_engine
