#pragma once
// An interpreter embedded in a GoogleTest binary, so the binding toolkit can be
// tested from C++. The interpreter starts once for the whole binary; tests run
// on the main thread, attached.
#include <string>

#include "py/binding/owned_ref.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py::testing {

// Evaluates a Python expression in __main__; aborts the test on failure.
OwnedRef eval(const std::string& expression);
// Runs Python statements in __main__; aborts the test on failure.
void exec(const std::string& statements);

// The pending Python exception as "TypeName: message", cleared; "" when none.
std::string take_exception();

// The Python exception an error value raises, as "TypeName: message".
std::string raised(PyError error);

}  // namespace tamzel::py::testing
