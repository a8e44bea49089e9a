#pragma once
// Field values of events and spans. A value owns its text so a span can keep
// its fields for as long as it lives; events build their values only once
// the enabled check has passed, so the copies cost nothing when disabled.
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tamzel::log {

// A value already rendered in its debug form, e.g. TaskId(3fa4...). The
// console writes it as given; plain texts are written as they are too, so the
// difference only shows for texts whose debug form is quoted.
struct Debug {
  std::string text;
};

template <class T>
concept CharLike = std::same_as<std::remove_cv_t<T>, char> || std::same_as<std::remove_cv_t<T>, wchar_t> ||
                   std::same_as<std::remove_cv_t<T>, char8_t> ||
                   std::same_as<std::remove_cv_t<T>, char16_t> ||
                   std::same_as<std::remove_cv_t<T>, char32_t>;

class Value {
 public:
  using Storage = std::variant<std::string, Debug, std::int64_t, std::uint64_t, double, float, bool>;

  Value(const char* text) : v_(std::in_place_type<std::string>, text) {}
  Value(std::string_view text) : v_(std::in_place_type<std::string>, text) {}
  Value(std::string text) : v_(std::in_place_type<std::string>, std::move(text)) {}
  Value(Debug debug) : v_(std::move(debug)) {}
  Value(bool b) : v_(b) {}
  // Characters are refused: a char is far more often a slip than a number.
  template <std::signed_integral T>
    requires(!CharLike<T>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  template <std::unsigned_integral T>
    requires(!CharLike<T> && !std::same_as<T, bool>)
  Value(T v) : v_(static_cast<std::uint64_t>(v)) {}
  // An f32 stays an f32, so 0.1f reads 0.1 and not its widened digits.
  Value(float v) : v_(v) {}
  Value(double v) : v_(v) {}

  const Storage& get() const { return v_; }

  // The text the console shows after "name=": texts and debug forms as they
  // are, integers in decimal, floats as their shortest round-trip digits
  // (1.0, 0.25, 1e-7; f32 values by their own digits), booleans as true/false.
  void append_to(std::string& out) const;
  std::string text() const;

 private:
  Storage v_;
};

struct Field {
  std::string name;
  Value value;
};

}  // namespace tamzel::log
