#pragma once
// Streaming JSON reader for the texts we compare byte for byte and read back
// ourselves (snapshot form, envelopes, loop decisions). It is a pull cursor:
// callers ask for the next value of the kind they expect and build their
// records directly, with no document tree in between. It knows the line and
// column where it stopped, refuses containers nested too deeply, tells a
// string taken verbatim from the input from one that needed unescaping, and
// words its errors the way our stored-form errors are documented:
// "invalid type: string \"x\", expected u8 at line 1 column 12".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"

namespace tamzel::text {

struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;  // in bytes; the column of the last byte read

  // The message followed by " at line L column C".
  std::string display() const;
};

template <class T>
using JsonResult = Result<T, JsonError>;

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

// A number token. Integers without fraction or exponent that fit 64 bits stay
// integers; every other number is a double (an integer too large for 64 bits
// included).
struct JsonNumber {
  enum class Type : std::uint8_t { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  std::uint64_t u = 0;  // Type::Unsigned
  std::int64_t i = 0;   // Type::Signed: always negative
  double f = 0;         // Type::Float
  std::string_view text;  // the token as written

  double as_f64() const;
  // How an error names this value: "integer `5`", "floating point `1.5`".
  std::string unexpected() const;
};

// A string value: a view into the input when it held no escape sequence
// ("borrowed"), else its unescaped text.
class JsonString {
 public:
  JsonString() = default;
  static JsonString borrowed_from(std::string_view v) {
    JsonString s;
    s.view_ = v;
    return s;
  }
  static JsonString owned_from(std::string v) {
    JsonString s;
    s.owned_ = std::move(v);
    s.is_owned_ = true;
    return s;
  }

  bool borrowed() const { return !is_owned_; }
  std::string_view view() const { return is_owned_ ? std::string_view(owned_) : view_; }
  std::string take() && { return is_owned_ ? std::move(owned_) : std::string(view_); }

 private:
  std::string_view view_;
  std::string owned_;
  bool is_owned_ = false;
};

class JsonReader {
 public:
  // Objects and arrays nested this deep (the outermost counting as 1) are refused.
  static constexpr std::size_t kMaxDepth = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // The kind of the next value, skipping whitespace, without consuming it.
  JsonResult<JsonKind> peek();

  // Scalars. Each expects the kind it names (check with peek first when the
  // input may hold another); a malformed token is a syntax error.
  JsonResult<void> read_null();
  JsonResult<bool> read_bool();
  JsonResult<JsonNumber> read_number();
  JsonResult<JsonString> read_string();

  // Containers. begin_* consumes the opening bracket. next_member returns the
  // next member's name with its ':' consumed, or none once the closing '}'
  // has been consumed; next_element answers whether another element follows
  // (ready to be read) or the closing ']' has been consumed.
  JsonResult<void> begin_object();
  JsonResult<std::optional<JsonString>> next_member();
  JsonResult<void> begin_array();
  JsonResult<bool> next_element();
  // Consumes the closing '}' where no further member may follow; a ',' or
  // anything else there is "expected value".
  JsonResult<void> expect_object_end();

  // Skips one well-formed value of any kind, nesting limit included.
  JsonResult<void> skip_value();
  // Only whitespace may follow the top-level value: "trailing characters".
  JsonResult<void> finish();

  // Typed reads with the standard wording for a value of the wrong kind
  // ("invalid type: ..., expected <expected>") or out of range ("invalid
  // value: integer `300`, expected u8").
  JsonResult<std::uint64_t> read_unsigned(std::uint64_t max, std::string_view expected);
  JsonResult<std::uint8_t> read_u8();
  JsonResult<std::uint32_t> read_u32();
  JsonResult<std::uint64_t> read_u64();
  // Any number, integers included, as the nearest 32-bit float; a finite
  // number beyond the 32-bit range is refused rather than made infinite.
  JsonResult<float> read_f32();
  JsonResult<double> read_f64();
  JsonResult<JsonString> read_text(std::string_view expected = "a string");
  // A string that can be taken from the input without decoding; one with an
  // escape sequence is refused as a value of the wrong type.
  JsonResult<std::string_view> read_borrowed_text(std::string_view expected = "a borrowed string");
  // The same check for a string already read, such as a member name.
  JsonResult<std::string_view> borrowed(const JsonString& s, std::string_view expected = "a borrowed string") const;
  // Consumes a null and answers true, or answers false leaving the value.
  JsonResult<bool> take_null();

  // Errors located at the last byte read, or at the next byte (after
  // whitespace has been skipped by a peek).
  JsonError error(std::string message) const { return error_at(pos_, std::move(message)); }
  JsonError error_at_next(std::string message) const { return error_at(pos_ + 1, std::move(message)); }
  // "invalid type: <found>, expected <expected>" for the next value: a scalar
  // is read to name it, a container is named without being read.
  JsonError invalid_type(std::string_view expected);

 private:
  JsonError error_at(std::size_t end, std::string message) const;
  void skip_whitespace();
  JsonResult<void> literal(std::string_view word);
  JsonResult<void> open(char bracket, bool object);
  JsonResult<bool> scan_string(std::string* unescaped, std::string_view* verbatim);
  JsonResult<void> read_unicode_escape(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  // Per open container: still before its first member or element.
  bool first_[kMaxDepth] = {};
  bool is_object_[kMaxDepth] = {};
};

// Message texts shared by record readers, so every reader words them alike.
std::string invalid_type_message(std::string_view found, std::string_view expected);
std::string invalid_value_message(std::string_view found, std::string_view expected);
std::string invalid_length_message(std::size_t found, std::string_view expected);
std::string missing_field_message(std::string_view field);
std::string duplicate_field_message(std::string_view field);
// "unknown variant `X`, expected one of `A`, `B`" (or "expected `A`" for one).
std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count);
// "unknown field `X`, expected `a` or `b`"; "expected one of `a`, `b`, `c`" for more.
std::string unknown_field_message(std::string_view found, const std::string_view* names,
                                  std::size_t count);

}  // namespace tamzel::text
