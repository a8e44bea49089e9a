#pragma once
// A method that blocks on an object's runtime refuses to run on a thread
// that already works for that runtime (see runtime/async/driving_marker.hpp):
// from inside a task body that the object itself runs, it would wait for
// itself. Blocking on another object's runtime is fine.
#include <string_view>

#include "py/binding/py_error.hpp"
#include "runtime/async/driving_marker.hpp"
#include "runtime/async/object_runtime.hpp"

namespace tamzel::py {

using runtime::DrivingRuntime;

// A RuntimeError naming `operation` when the calling thread works for
// `runtime`.
PyResult<void> refuse_if_driving(const runtime::ObjectRuntime& runtime, std::string_view operation);

}  // namespace tamzel::py
