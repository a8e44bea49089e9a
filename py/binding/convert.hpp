#pragma once
// Conversions between Python values and C++ values, each with an exact
// refusal. A converter is a callable PyObject* -> PyResult<T>; the argument
// binder names the parameter when a converter reports a TypeError.
// Combinators (optional_of, sequence_of, pair_of, instance_of) build
// converters for nested values from the converters of their parts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "py/binding/args.hpp"
#include "py/binding/py_error.hpp"
#include "core/base/try.hpp"
#include "py/binding/type_slot.hpp"

namespace tamzel::py {

// "'<type of obj>' object cannot be converted to '<target>'".
PyError conversion_error(PyObject* obj, std::string_view target);

// ---- Python to C++ ----

// A str (or subclass) as UTF-8 text. Lone surrogates cannot be encoded and
// raise the interpreter's UnicodeEncodeError.
PyResult<std::string> to_text(PyObject* obj);

// A text that a store keeps (an id, a signal name, a reason, a tag): a str
// read as to_text reads it, refused when it holds a NUL character, which no
// PostgreSQL text can; the ValueError names the argument: "<name> must not
// contain a NUL character".
PyResult<std::string> to_stored_text(PyObject* obj, const char* name);

// to_stored_text as a converter for argument `name`.
inline auto stored_text(const char* name) {
  return [name](PyObject* obj) { return to_stored_text(obj, name); };
}

// Float seconds and other floats: a float is read directly, anything else goes
// through the interpreter's float conversion (int, __float__, __index__).
// The value is not range-checked here; a caller that needs a duration uses
// tamzel::Duration::from_secs_f64 on it.
PyResult<double> to_f64(PyObject* obj);

// Integers (int or an object with __index__; float and str are refused) in
// the range of the target. Out of range is an OverflowError: "out of range
// integral type conversion attempted" for values that fit a signed 64-bit
// integer, the interpreter's own message beyond that.
PyResult<std::uint32_t> to_u32(PyObject* obj);
PyResult<std::uint8_t> to_u8(PyObject* obj);

// A dict or subclass, as a new reference to the same object.
PyResult<OwnedRef> to_dict(PyObject* obj);

// Refuses a str ("Can't extract `str` to `Vec`") and any object the
// interpreter does not report as a sequence (a dict, a set, an iterator).
PyResult<void> check_sequence(PyObject* obj);

// Refuses anything but a tuple (or subclass) of exactly `length` elements.
PyResult<void> check_tuple(PyObject* obj, Py_ssize_t length);

// None -> absent, anything else through `conv`.
template <class Conv>
auto optional_of(Conv conv) {
  return [conv](PyObject* obj) -> PyResult<std::optional<converted_t<Conv>>> {
    if (obj == Py_None) return std::optional<converted_t<Conv>>{};
    TAMZEL_TRY_ASSIGN(auto value, conv(obj));
    return std::optional<converted_t<Conv>>(std::move(value));
  };
}

// A sequence (list, tuple, ...; not a str) read by iterating it, every item
// through `conv`, into a new vector in order.
template <class Conv>
auto sequence_of(Conv conv) {
  return [conv](PyObject* obj) -> PyResult<std::vector<converted_t<Conv>>> {
    TAMZEL_TRY(check_sequence(obj));
    TAMZEL_TRY_ASSIGN(OwnedRef iter, checked(PyObject_GetIter(obj)));
    std::vector<converted_t<Conv>> items;
    while (OwnedRef item = OwnedRef::steal(PyIter_Next(iter.get()))) {
      TAMZEL_TRY_ASSIGN(auto value, conv(item.get()));
      items.push_back(std::move(value));
    }
    if (PyErr_Occurred() != nullptr) return Err{PyError::fetch()};
    return items;
  };
}

// A tuple of exactly two elements, read with one converter each.
template <class ConvA, class ConvB>
auto pair_of(ConvA first, ConvB second) {
  using Pair = std::pair<converted_t<ConvA>, converted_t<ConvB>>;
  return [first, second](PyObject* obj) -> PyResult<Pair> {
    TAMZEL_TRY(check_tuple(obj, 2));
    TAMZEL_TRY_ASSIGN(auto a, first(PyTuple_GET_ITEM(obj, 0)));
    TAMZEL_TRY_ASSIGN(auto b, second(PyTuple_GET_ITEM(obj, 1)));
    return Pair(std::move(a), std::move(b));
  };
}

// An object of exactly the type in `type_of()` (our classes cannot be
// subclassed); gives the object itself, borrowed.
PyResult<PyObject*> expect_instance(PyObject* obj, PyTypeObject* type);

template <class TypeGetter>
auto instance_of(TypeGetter type_of) {
  return [type_of](PyObject* obj) -> PyResult<PyObject*> {
    TAMZEL_TRY_ASSIGN(PyTypeObject * type, type_of());
    return expect_instance(obj, type);
  };
}


// A sequence of str (a single str is refused).
PyResult<std::vector<std::string>> to_text_list(PyObject* obj);

// ---- C++ to Python ----

PyResult<OwnedRef> text_to_py(std::string_view utf8);
PyResult<OwnedRef> f64_to_py(double value);
PyResult<OwnedRef> u64_to_py(std::uint64_t value);
PyResult<OwnedRef> bool_to_py(bool value);
// A new list of str.
PyResult<OwnedRef> text_list_to_py(const std::vector<std::string>& items);

// Absent -> None, present through `conv`.
template <class T, class Conv>
PyResult<OwnedRef> optional_to_py(const std::optional<T>& value, Conv&& conv) {
  if (!value) return OwnedRef::none();
  return conv(*value);
}

}  // namespace tamzel::py
