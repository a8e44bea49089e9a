/*
 * PyError holds either an exception already raised and taken from the interpreter, or a deferred
 * one: a function that yields the type, plus a message, built only when restored. The checked
 * helpers turn the C API's failure conventions into PyResult values by fetching the pending
 * exception, and `restore` hands an error back as pending.
 */
#include "py/binding/py_error.hpp"

namespace tamzel::py {

namespace {

// The standard types are reached through functions so that a Deferred stores a TypeSource and
// looks the type up only when asked.
PyObject* type_error_type() { return PyExc_TypeError; }
PyObject* value_error_type() { return PyExc_ValueError; }
PyObject* runtime_error_type() { return PyExc_RuntimeError; }
PyObject* overflow_error_type() { return PyExc_OverflowError; }
PyObject* attribute_error_type() { return PyExc_AttributeError; }
PyObject* system_error_type() { return PyExc_SystemError; }

}  // namespace

PyError PyError::fetch() {
  // PyErr_GetRaisedException gives the pending exception as a new reference and clears it; when
  // none is pending, a SystemError stands in.
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
  if (!exc) return system_error("error return without exception set");
  return PyError(ErrorAlreadySet{std::move(exc)});
}

PyError PyError::type_error(std::string message) { return of_type(&type_error_type, std::move(message)); }
PyError PyError::value_error(std::string message) { return of_type(&value_error_type, std::move(message)); }
PyError PyError::runtime_error(std::string message) { return of_type(&runtime_error_type, std::move(message)); }
PyError PyError::overflow_error(std::string message) { return of_type(&overflow_error_type, std::move(message)); }
PyError PyError::attribute_error(std::string message) { return of_type(&attribute_error_type, std::move(message)); }
PyError PyError::system_error(std::string message) { return of_type(&system_error_type, std::move(message)); }
PyError PyError::of_type(TypeSource type, std::string message) { return PyError(Deferred{type, std::move(message)}); }

// A captured error is matched through its instance; a deferred one compares its type, resolved
// now, against `type` as a class.
bool PyError::matches(PyObject* type) const {
  if (const auto* captured = std::get_if<ErrorAlreadySet>(&v_)) {
    return PyErr_GivenExceptionMatches(captured->exception.get(), type) != 0;
  }
  const auto& deferred = std::get<Deferred>(v_);
  PyObject* own = deferred.type();
  if (own == nullptr) {
    // The type itself cannot be made; asking must not leave that pending.
    PyErr_Clear();
    return false;
  }
  return PyErr_GivenExceptionMatches(own, type) != 0;
}

bool PyError::passes_through() const {
  // True for errors flagged to leave as themselves, or for BaseException subclasses outside
  // Exception: KeyboardInterrupt passes through, while ValueError matches both and does not.
  return leaves_as_itself_ || (matches(PyExc_BaseException) && !matches(PyExc_Exception));
}

PyObject* PyError::raised() const {
  const auto* captured = std::get_if<ErrorAlreadySet>(&v_);
  return captured ? captured->exception.get() : nullptr;
}

// A deferred error gives its text as stored; a captured one gives its `str()`, or a fixed
// placeholder when that call fails.
std::string PyError::message() const {
  if (const auto* deferred = std::get_if<Deferred>(&v_)) return deferred->message;
  auto text = str_of(std::get<ErrorAlreadySet>(v_).exception.get());
  if (text) return std::move(text).value();
  return "<exception str() failed>";
}

// Consumes the error: a captured exception's reference passes to the interpreter. For a deferred
// one, a failure in the type source, the decoding or the constructor call stays pending in place
// of the intended error.
void PyError::restore() && {
  if (auto* captured = std::get_if<ErrorAlreadySet>(&v_)) {
    PyErr_SetRaisedException(captured->exception.release());
    return;
  }
  auto& deferred = std::get<Deferred>(v_);
  PyObject* type = deferred.type();
  if (type == nullptr) return;  // the type source has set its own failure
  OwnedRef text = OwnedRef::steal(
      PyUnicode_DecodeUTF8(deferred.message.data(), static_cast<Py_ssize_t>(deferred.message.size()), "replace"));
  if (!text) return;
  // Calling the type with the message as its only argument makes `args` the
  // one-element tuple holding the text, as for a raise in Python.
  OwnedRef exc = OwnedRef::steal(PyObject_CallOneArg(type, text.get()));
  if (!exc) return;
  PyErr_SetRaisedException(exc.release());
}

// A null result means an exception is pending, per the C API convention; anything else is a new
// reference to own.
PyResult<OwnedRef> checked(PyObject* new_ref) {
  if (new_ref == nullptr) return Err{PyError::fetch()};
  return OwnedRef::steal(new_ref);
}

PyResult<void> checked_status(int status) {
  if (status < 0) return Err{PyError::fetch()};
  return {};
}

// Maps the C API's three-way answers: 1 gives true, 0 gives false, -1 gives the fetched error.
PyResult<bool> checked_flag(int answer) {
  if (answer < 0) return Err{PyError::fetch()};
  return answer != 0;
}

// Clears the pending exception and swallows it unless it passes through; a ValueError yields
// success, a KeyboardInterrupt comes back as the Err.
PyResult<void> drop_failure() {
  PyError failure = PyError::fetch();
  if (failure.passes_through()) return Err{std::move(failure)};
  return {};
}

PyResult<std::string> str_of(PyObject* obj) {
  auto text = checked(PyObject_Str(obj));
  if (!text) return Err{std::move(text).error()};
  // Lone surrogates have no UTF-8 form; a message shows them escaped rather
  // than failing the report it belongs to.
  auto bytes = checked(PyUnicode_AsEncodedString(text->get(), "utf-8", "backslashreplace"));
  if (!bytes) return Err{std::move(bytes).error()};
  // Copying with the byte count keeps embedded NUL characters; a lone surrogate U+D800 arrives as
  // the six characters of its escape.
  return std::string(PyBytes_AS_STRING(bytes->get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes->get())));
}

}  // namespace tamzel::py
