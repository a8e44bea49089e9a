/*
 * Turns the lifecycle's instance-id length check into a Python exception.
 */
#include "py/durable_engine/instance_id.hpp"

#include "py/durable_engine/error_mapping.hpp"
#include "runtime/execution/lifecycle.hpp"

namespace tamzel::py::durable_engine {

PyResult<void> check_instance_id(std::string_view instance_id) {
  if (auto valid = runtime::lifecycle::check_instance_id_length(instance_id); !valid) {
    // The failure goes through runtime_err_to_py, so it raises the same exception a run with that
    // id raises.
    return Err{runtime_err_to_py(valid.error())};
  }
  return {};
}

}  // namespace tamzel::py::durable_engine
