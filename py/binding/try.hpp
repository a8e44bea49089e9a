#pragma once
// Early return for error values inside the binding, where nearly every step can
// fail: TAMZEL_TRY(lhs, expr) evaluates a PyResult, returns its error from the
// enclosing function, or assigns the value to `lhs` (a declaration or an
// lvalue). TAMZEL_TRY_VOID(expr) does the same for a PyResult<void>.
#include <utility>

#include "core/base/result.hpp"

#define TAMZEL_TRY_CONCAT_INNER(a, b) a##b
#define TAMZEL_TRY_CONCAT(a, b) TAMZEL_TRY_CONCAT_INNER(a, b)
#define TAMZEL_TRY_NAME TAMZEL_TRY_CONCAT(tamzel_try_result_, __LINE__)

#define TAMZEL_TRY(lhs, expr)                                                     \
  auto TAMZEL_TRY_NAME = (expr);                                                  \
  if (!TAMZEL_TRY_NAME) return ::tamzel::Err{std::move(TAMZEL_TRY_NAME).error()}; \
  lhs = std::move(TAMZEL_TRY_NAME).value()

#define TAMZEL_TRY_VOID(expr)                                                                        \
  do {                                                                                               \
    auto tamzel_try_void_result = (expr);                                                            \
    if (!tamzel_try_void_result) return ::tamzel::Err{std::move(tamzel_try_void_result).error()};  \
  } while (false)
