/*
 * Converts Python values to C++ values and back, carrying each refusal as a Python exception
 * inside the result. Type checks run first, so a wrong type gets the uniform conversion_error
 * text, while C API failures are fetched into the error. Both unsigned readers share one helper
 * that goes through __index__ and then narrows with an explicit range check. The C++ to Python
 * side returns new references.
 */
#include "py/binding/convert.hpp"

#include <limits>

#include "core/model/error.hpp"

namespace tamzel::py {

// For example, a list given where text is read gives "'list' object cannot be converted to 'str'".
PyError conversion_error(PyObject* obj, std::string_view target) {
  std::string message = "'";
  message += short_type_name(Py_TYPE(obj));
  message += "' object cannot be converted to '";
  message += target;
  message += "'";
  return PyError::type_error(std::move(message));
}

PyResult<std::string> to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) return Err{conversion_error(obj, "str")};
  Py_ssize_t size = 0;
  // The size is taken rather than stopping at a terminator, so embedded NUL characters survive for
  // to_stored_text to find. A lone surrogate makes this null, with the exception pending.
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) return Err{PyError::fetch()};
  return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::string> to_stored_text(PyObject* obj, const char* name) {
  TAMZEL_TRY_ASSIGN(std::string text, to_text(obj));
  if (text.find('\0') != std::string::npos) {
    return Err{PyError::value_error(BuildError::contains_nul(name).message())};
  }
  return text;
}

PyResult<double> to_f64(PyObject* obj) {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double value = PyFloat_AsDouble(obj);
  // -1.0 is also an ordinary value, so only a pending exception marks failure.
  if (value == -1.0 && PyErr_Occurred() != nullptr) return Err{PyError::fetch()};
  return value;
}

namespace {

PyResult<std::uint64_t> to_unsigned(PyObject* obj, std::uint64_t max) {
  // PyNumber_Index refuses float and str with a TypeError and accepts any object with __index__.
  TAMZEL_TRY_ASSIGN(OwnedRef index, checked(PyNumber_Index(obj)));
  int overflow = 0;
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (overflow != 0) {
    // Beyond 64 signed bits the interpreter words the refusal itself.
    (void)PyLong_AsLong(index.get());
    return Err{PyError::fetch()};
  }
  if (value == -1 && PyErr_Occurred() != nullptr) return Err{PyError::fetch()};
  // For to_u8, 256 exceeds 255 and -1 is below zero; each gets this OverflowError, while 255
  // passes.
  if (value < 0 || static_cast<std::uint64_t>(value) > max) {
    return Err{PyError::overflow_error("out of range integral type conversion attempted")};
  }
  return static_cast<std::uint64_t>(value);
}

}  // namespace

PyResult<std::uint32_t> to_u32(PyObject* obj) {
  // The range check already bounded the value, so the narrowing cast keeps every bit.
  TAMZEL_TRY_ASSIGN(std::uint64_t value, to_unsigned(obj, std::numeric_limits<std::uint32_t>::max()));
  return static_cast<std::uint32_t>(value);
}

PyResult<std::uint8_t> to_u8(PyObject* obj) {
  TAMZEL_TRY_ASSIGN(std::uint64_t value, to_unsigned(obj, std::numeric_limits<std::uint8_t>::max()));
  return static_cast<std::uint8_t>(value);
}

PyResult<OwnedRef> to_dict(PyObject* obj) {
  if (!PyDict_Check(obj)) return Err{conversion_error(obj, "dict")};
  return OwnedRef::borrow(obj);
}

PyResult<void> check_sequence(PyObject* obj) {
  // The interpreter reports a str as a sequence, so it must be refused before the general check.
  if (PyUnicode_Check(obj)) return Err{PyError::type_error("Can't extract `str` to `Vec`")};
  if (!PySequence_Check(obj)) return Err{conversion_error(obj, "Sequence")};
  return {};
}

PyResult<void> check_tuple(PyObject* obj, Py_ssize_t length) {
  if (!PyTuple_Check(obj)) return Err{conversion_error(obj, "tuple")};
  const Py_ssize_t actual = PyTuple_GET_SIZE(obj);
  if (actual != length) {
    return Err{PyError::type_error("expected tuple of length " + std::to_string(length) +
                                   ", but got tuple of length " + std::to_string(actual))};
  }
  return {};
}

PyResult<PyObject*> expect_instance(PyObject* obj, PyTypeObject* type) {
  // The type must match exactly; an instance of a subclass is refused.
  if (!Py_IS_TYPE(obj, type)) return Err{conversion_error(obj, short_type_name(type))};
  return obj;
}

PyResult<std::vector<std::string>> to_text_list(PyObject* obj) { return sequence_of(to_text)(obj); }

PyResult<OwnedRef> text_to_py(std::string_view utf8) {
  return checked(PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), nullptr));
}

PyResult<OwnedRef> f64_to_py(double value) { return checked(PyFloat_FromDouble(value)); }

PyResult<OwnedRef> u64_to_py(std::uint64_t value) {
  return checked(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

PyResult<OwnedRef> bool_to_py(bool value) { return OwnedRef::borrow(value ? Py_True : Py_False); }

PyResult<OwnedRef> text_list_to_py(const std::vector<std::string>& items) {
  TAMZEL_TRY_ASSIGN(OwnedRef list, checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (std::size_t i = 0; i < items.size(); ++i) {
    TAMZEL_TRY_ASSIGN(OwnedRef item, text_to_py(items[i]));
    // PyList_SET_ITEM takes over the reference that release() hands it, filling the slot that
    // PyList_New left empty.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace tamzel::py
