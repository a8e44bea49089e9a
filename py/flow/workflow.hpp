#pragma once
// PyWorkflow: a built, immutable workflow; made only by PyFlowBuilder.build.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> workflow_type();

}  // namespace tamzel::py
