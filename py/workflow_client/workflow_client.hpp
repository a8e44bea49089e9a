#pragma once
// PyWorkflowClient: submits and controls instances that workers run.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> workflow_client_type();

}  // namespace tamzel::py
