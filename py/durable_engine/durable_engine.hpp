#pragma once
// PyDurableEngine: runs workflows durably on the calling thread,
// checkpointing after every step, and resumes them later.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<PyTypeObject*> durable_engine_type();

}  // namespace tamzel::py
