#include "tests/py/embedded_python.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tamzel::py::testing {

namespace {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    PyConfig config;
    PyConfig_InitIsolatedConfig(&config);
    // The test binary does not sit next to the standard library.
    PyStatus status = PyConfig_SetBytesString(&config, &config.home, TAMZEL_PYTHON_HOME);
    if (!PyStatus_Exception(status)) status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

[[maybe_unused]] ::testing::Environment* const interpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

PyObject* main_dict() { return PyModule_GetDict(PyImport_AddModule("__main__")); }

}  // namespace


OwnedRef eval(const std::string& expression) {
  OwnedRef result = OwnedRef::steal(PyRun_String(expression.c_str(), Py_eval_input, main_dict(), main_dict()));
  if (!result) {
    ADD_FAILURE() << "evaluating " << expression << ": " << take_exception();
    std::abort();
  }
  return result;
}

void exec(const std::string& statements) {
  OwnedRef result = OwnedRef::steal(PyRun_String(statements.c_str(), Py_file_input, main_dict(), main_dict()));
  if (!result) {
    ADD_FAILURE() << "running " << statements << ": " << take_exception();
    std::abort();
  }
}

std::string take_exception() {
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
  if (!exc) return "";
  std::string text = Py_TYPE(exc.get())->tp_name;
  OwnedRef message = OwnedRef::steal(PyObject_Str(exc.get()));
  if (!message) {
    PyErr_Clear();
    return text + ": <str() failed>";
  }
  return text + ": " + PyUnicode_AsUTF8(message.get());
}

std::string raised(PyError error) {
  std::move(error).restore();
  return take_exception();
}

}  // namespace tamzel::py::testing

// The leak check of a sanitizer build (`make asan`) runs after TearDown has
// finalized the interpreter. The codec keeps the json module for the whole
// process on purpose (a __del__ running as the interpreter ends must still
// encode and decode, when nothing can be imported any more), so what that
// import allocated is still held when the process ends; in the module that
// is the process's end, but here the interpreter ends first and the check
// reports the hold as a leak. Only that one intended hold is exempt.
extern "C" const char* __lsan_default_suppressions() { return "leak:tamzel::py::codec::json_module\n"; }

