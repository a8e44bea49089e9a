/*
 * Returns success unless the calling thread drives `runtime`; then a RuntimeError whose message
 * starts with `operation`.
 */
#include "py/binding/runtime_marker.hpp"

#include <string>

namespace tamzel::py {

PyResult<void> refuse_if_driving(const runtime::ObjectRuntime& runtime, std::string_view operation) {
  if (!DrivingRuntime::drives(runtime)) return {};
  std::string message(operation);
  message +=
      " cannot be called from inside a task body that this same object runs: it would wait for itself; "
      "use another PyDurableEngine or PyWorkflowClient object";
  return Err{PyError::runtime_error(std::move(message))};
}

}  // namespace tamzel::py
