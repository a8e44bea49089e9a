#pragma once
// Early return of a Result's error, for functions that themselves return a
// Result whose error type the failed one converts to:
//   TAMZEL_TRY(reader.begin_object());
//   TAMZEL_TRY_ASSIGN(auto count, reader.read_u32());
// Coroutines use the TAMZEL_CO_ forms, which end with co_return:
//   TAMZEL_CO_TRY(co_await store.save_snapshot(snapshot));
#include <utility>

#include "core/base/result.hpp"

#define TAMZEL_TRY(expr)                                      \
  do {                                                        \
    auto&& tamzel_try_result_ = (expr);                       \
    if (!tamzel_try_result_.ok()) {                           \
      return ::tamzel::Err(std::move(tamzel_try_result_).error()); \
    }                                                         \
  } while (0)

#define TAMZEL_TRY_CONCAT_INNER(a, b) a##b
#define TAMZEL_TRY_CONCAT(a, b) TAMZEL_TRY_CONCAT_INNER(a, b)
#define TAMZEL_TRY_ASSIGN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) {                                   \
    return ::tamzel::Err(std::move(tmp).error());    \
  }                                                  \
  lhs = std::move(tmp).value()
// Declares or assigns `lhs` from the value of `expr`; one use per line.
#define TAMZEL_TRY_ASSIGN(lhs, expr) \
  TAMZEL_TRY_ASSIGN_IMPL(TAMZEL_TRY_CONCAT(tamzel_try_value_, __LINE__), lhs, expr)

// The same two for coroutines returning Async<Result<...>>.
#define TAMZEL_CO_TRY(expr)                                      \
  do {                                                           \
    auto&& tamzel_try_result_ = (expr);                          \
    if (!tamzel_try_result_.ok()) {                              \
      co_return ::tamzel::Err(std::move(tamzel_try_result_).error()); \
    }                                                            \
  } while (0)

#define TAMZEL_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)       \
  auto tmp = (expr);                                    \
  if (!tmp.ok()) {                                      \
    co_return ::tamzel::Err(std::move(tmp).error());    \
  }                                                     \
  lhs = std::move(tmp).value()
#define TAMZEL_CO_TRY_ASSIGN(lhs, expr) \
  TAMZEL_CO_TRY_ASSIGN_IMPL(TAMZEL_TRY_CONCAT(tamzel_try_value_, __LINE__), lhs, expr)
