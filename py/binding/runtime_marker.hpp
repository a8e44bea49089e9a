#pragma once
// A method that blocks on a runtime refuses to run on a thread that is
// already driving one (see runtime/async/driving_marker.hpp).
#include <string_view>

#include "py/binding/py_error.hpp"
#include "runtime/async/driving_marker.hpp"

namespace tamzel::py {

using runtime::DrivingRuntime;

// A RuntimeError naming `operation` when the calling thread drives a runtime.
PyResult<void> refuse_if_driving_runtime(std::string_view operation);

}  // namespace tamzel::py
