#pragma once
// The module functions init_tracing() and shutdown_tracing().
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyMethodDef* init_tracing_def();
PyMethodDef* shutdown_tracing_def();

}  // namespace tamzel::py
