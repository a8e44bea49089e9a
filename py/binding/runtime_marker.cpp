#include "py/binding/runtime_marker.hpp"

#include <string>

namespace tamzel::py {

PyResult<void> refuse_if_driving_runtime(std::string_view operation) {
  if (!DrivingRuntime::on_this_thread()) return {};
  std::string message(operation);
  message +=
      " cannot be called from inside a task body: this thread is already driving a workflow runtime "
      "and would wait for itself";
  return Err{PyError::runtime_error(std::move(message))};
}

}  // namespace tamzel::py
