#pragma once
// PyWorkflowEngine: the in-process, non-durable engine. It holds nothing, so
// every engine object is interchangeable.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> workflow_engine_type();

}  // namespace tamzel::py
