#pragma once
// The definition error as Python sees it: a ValueError whose message is the
// error's display text, with no prefix. Every refusal of the builder and of
// the metadata conversion it applies goes through here.
#include <type_traits>
#include <utility>

#include "core/model/error.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

inline PyError build_error_to_py(const tamzel::BuildError& error) { return PyError::value_error(error.message()); }

// Unwraps a model result, turning its BuildError into that ValueError.
template <class T>
PyResult<T> or_value_error(tamzel::Result<T, tamzel::BuildError> result) {
  if (!result) return Err{build_error_to_py(result.error())};
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(result).value();
  }
}

}  // namespace tamzel::py
