#pragma once
// What the module does when the program ends: a hook that atexit runs while
// the interpreter is still whole, registered when the module loads.
#include "py/binding/py_error.hpp"

namespace tamzel::py {

PyResult<void> register_exit_hook(PyObject* module);

}  // namespace tamzel::py
