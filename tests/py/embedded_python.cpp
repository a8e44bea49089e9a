#include "tests/py/embedded_python.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "py/codec.hpp"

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
  // The codec keeps the json module for the process (a __del__ at the
  // interpreter's end still encodes); a program that ends the interpreter
  // itself lets go of it first, or the hold outlives the interpreter and the
  // leak check of a sanitizer build reports what it holds.
  void TearDown() override {
    codec::release_json_module();
    Py_FinalizeEx();
  }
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
