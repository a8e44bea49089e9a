#pragma once
// The argument binder: assigns the positional and keyword arguments of a call
// to the parameters of a signature, with the interpreter's usual refusals
// (too many positional arguments, unknown or repeated keyword, missing
// required argument). Reading a bound value into C++ is a separate step
// (`BoundArgs::read`), done parameter by parameter in signature order by the
// caller, so parsing stays apart from behaviour and the first value that
// cannot be read ends the call before anything changed.
#include <array>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include "py/binding/py_error.hpp"
#include "core/base/try.hpp"

namespace tamzel::py {

enum class ParamKind { PositionalOrKeyword, KeywordOnly };

struct Param {
  const char* name;
  bool required = false;
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

// Positional-or-keyword parameters come first, keyword-only ones after them.
struct Signature {
  const char* function;  // as the messages name it: "PyRetryPolicy", "run"
  std::span<const Param> params;
};

// The arguments of a call in the fast calling convention: `nargs` positional
// values followed by one value per name in the tuple `kwnames` (may be null).
struct FastArgs {
  PyObject* const* args;
  Py_ssize_t nargs;
  PyObject* kwnames;
};

// The arguments of a tp_new call: a tuple and an optional dict.
struct TupleArgs {
  PyObject* args;
  PyObject* kwargs;
};

// Turns the TypeError of a value that could not be read into the binding's
// argument error, "argument '<name>': <message>"; any other exception (an
// OverflowError, a borrow conflict) passes unchanged.
PyError argument_error(const char* name, PyError cause);

template <class R>
struct result_value;
template <class T>
struct result_value<PyResult<T>> {
  using type = T;
};
template <class Conv>
using converted_t = typename result_value<std::invoke_result_t<Conv&, PyObject*>>::type;

// Reads one value with `conv` (a callable PyObject* -> PyResult<T>), naming
// `name` in the error.
template <class Conv>
PyResult<converted_t<Conv>> read_named(const char* name, PyObject* value, Conv&& conv) {
  auto result = conv(value);
  if (!result) return Err{argument_error(name, std::move(result).error())};
  return std::move(result).value();
}

class BoundArgs {
 public:
  static constexpr std::size_t kMaxParams = 16;

  // The value given for parameter `index` (borrowed), or nullptr when absent.
  PyObject* raw(std::size_t index) const { return values_[index]; }
  bool present(std::size_t index) const { return values_[index] != nullptr; }

  // Reads a parameter that is present (a required one, or one checked with
  // present()).
  template <class Conv>
  PyResult<converted_t<Conv>> read(std::size_t index, Conv&& conv) const {
    return read_named(sig_->params[index].name, values_[index], std::forward<Conv>(conv));
  }

  // Reads a parameter, or gives `fallback` when the call omitted it.
  template <class Conv>
  PyResult<converted_t<Conv>> read_or(std::size_t index, Conv&& conv, converted_t<Conv> fallback) const {
    if (values_[index] == nullptr) return fallback;
    return read(index, std::forward<Conv>(conv));
  }

 private:
  friend class Binder;
  explicit BoundArgs(const Signature* sig) : sig_(sig) {}

  const Signature* sig_;
  std::array<PyObject*, kMaxParams> values_{};
};

PyResult<BoundArgs> bind(const Signature& sig, FastArgs call);
PyResult<BoundArgs> bind(const Signature& sig, TupleArgs call);

}  // namespace tamzel::py
