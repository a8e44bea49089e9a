#include "py/binding/entry.hpp"

#include <exception>
#include <new>
#include <string>

namespace tamzel::py::entry {

void raise_current_cpp_exception() noexcept {
  // A C API failure may have left its own exception pending; the C++ one is
  // the failure this call reports.
  PyErr_Clear();
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    const std::string message = std::string("internal error: ") + e.what();
    PyErr_SetString(PyExc_SystemError, message.c_str());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "internal error: unknown C++ exception");
  }
}

}  // namespace tamzel::py::entry
