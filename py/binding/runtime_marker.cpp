#include "py/binding/runtime_marker.hpp"

#include <string>

namespace tamzel::py {

namespace {
thread_local bool driving_runtime = false;
}  // namespace

DrivingRuntime::DrivingRuntime() : previous_(driving_runtime) { driving_runtime = true; }
DrivingRuntime::~DrivingRuntime() { driving_runtime = previous_; }
bool DrivingRuntime::on_this_thread() { return driving_runtime; }

PyResult<void> refuse_if_driving_runtime(std::string_view operation) {
  if (!driving_runtime) return {};
  std::string message(operation);
  message +=
      " cannot be called from inside a task body: this thread is already driving a workflow runtime "
      "and would wait for itself";
  return Err{PyError::runtime_error(std::move(message))};
}

}  // namespace tamzel::py
