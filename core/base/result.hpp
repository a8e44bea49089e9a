/*
 * Holds either a value or an error, chosen by the constructor: a plain T makes a success and an
 * Err wrapper makes a failure. Callers test ok() or the bool conversion before using value() or
 * error(); calling the wrong accessor trips an assert unless NDEBUG is set. The void
 * specialisation keeps only an optional error, so a default-constructed one counts as success.
 */
#pragma once
// Result<T, E>: the value of an operation or its error. Operations across the
// code base return errors as values; only the Python boundary turns them into
// exceptions.
#include <cassert>
#include <type_traits>
#include <utility>
#include <optional>
#include <variant>

namespace tamzel {

template <class E>
struct Err {
  E error;
};
// Lets Err{message} deduce E from its argument, so a call site need not spell out the type.
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  // An Err<F> converts whenever E can be built from F, so an Err of a string literal can fill a
  // Result whose E is std::string.
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : v_(std::in_place_index<1>, std::move(err.error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_constructible_v<E, F&&>>>
  Result(Err<F> err) : err_(std::in_place, std::move(err.error)) {}

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace tamzel
