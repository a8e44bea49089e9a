#pragma once
// PyFlowBuilder: the Python workflow builder.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> flow_builder_type();

}  // namespace tamzel::py
