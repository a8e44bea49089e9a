/*
 * Implements a pull-style JSON cursor over a string_view. pos_ advances through the text, depth_
 * counts open containers, and first_ and is_object_ record for each open container whether a
 * separator is still due and which closer applies. Callers peek the kind of the next value and
 * then call the matching reader. begin_object and begin_array push a level, which next_member,
 * next_element or expect_object_end pop when they consume the closing bracket, so every begin must
 * be read through to its end. Errors carry a line and column found by rescanning the text up to
 * the failing byte, and the free message helpers word type, value, field and variant errors alike.
 */
#include "core/text/json_reader.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>

#include "core/base/try.hpp"
#include "core/text/debug_quote.hpp"
#include "core/text/float_format.hpp"
#include "core/text/utf8.hpp"

namespace tamzel::text {

namespace {

// Messages for input that ends early, chosen by what was being read when the text ran out.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives the value 0-15 of one hex digit in either case, or -1 so the caller can reject a non-hex
// byte.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a number token whose double conversion went out of range lies
// above the range (rather than below it): its first significant digit sits
// at a non-negative decimal exponent.
bool overflows(std::string_view token) {
  // Only called on a token read_number has already checked, so the integer digits, optional
  // fraction and exponent follow the JSON grammar and no bounds check is needed after 'e' or its
  // sign.
  std::size_t i = token[0] == '-' ? 1 : 0;
  std::int64_t lead = 0;
  bool found = false;
  std::size_t int_digits = 0;
  std::size_t first_nonzero_int = std::string_view::npos;
  for (; i < token.size() && is_digit(token[i]); ++i, ++int_digits) {
    if (token[i] != '0' && first_nonzero_int == std::string_view::npos) first_nonzero_int = int_digits;
  }
  if (first_nonzero_int != std::string_view::npos) {
    // lead is the exponent of the first nonzero integer digit: "123" has 3 integer digits with the
    // first nonzero at index 0, so lead = 3 - 0 - 1 = 2.
    lead = static_cast<std::int64_t>(int_digits - first_nonzero_int) - 1;
    found = true;
  }
  if (i < token.size() && token[i] == '.') {
    ++i;
    // The fraction only sets lead when every integer digit was zero: the first nonzero fraction
    // digit at position k gives exponent -k, as "0.004" gives -3.
    for (std::int64_t k = 1; i < token.size() && is_digit(token[i]); ++i, ++k) {
      if (!found && token[i] != '0') {
        lead = -k;
        found = true;
      }
    }
  }
  std::int64_t exp = 0;
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    bool neg = false;
    if (token[i] == '+' || token[i] == '-') neg = token[i++] == '-';
    for (; i < token.size(); ++i) {
      // Accumulation stops once the exponent passes a billion, so it cannot overflow; an exponent
      // that large already decides the side.
      if (exp < 1'000'000'000) exp = exp * 10 + (token[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // Example: "1e400" gives 0 + 400 and counts as overflow, while "1e-400" gives -400 and counts as
  // underflow.
  return lead + exp >= 0;
}

// Wraps each name in backticks: one name alone, two joined by " or ", three or more as "one of
// `a`, `b`, `c`". The message helpers call it only with a count of at least one.
std::string one_of(const std::string_view* names, std::size_t count) {
  std::string out;
  auto quoted = [&](std::string_view n) {
    out += '`';
    out += n;
    out += '`';
  };
  if (count == 1) {
    quoted(names[0]);
  } else if (count == 2) {
    quoted(names[0]);
    out += " or ";
    quoted(names[1]);
  } else {
    out += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      quoted(names[i]);
    }
  }
  return out;
}

}  // namespace

std::string JsonError::display() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Integers are converted to double, so values above 2^53 round to the nearest double.
double JsonNumber::as_f64() const {
  switch (type) {
    case Type::Unsigned: return static_cast<double>(u);
    case Type::Signed: return static_cast<double>(i);
    case Type::Float: break;
  }
  return f;
}

std::string JsonNumber::unexpected() const {
  switch (type) {
    case Type::Unsigned: return "integer `" + std::to_string(u) + "`";
    case Type::Signed: return "integer `" + std::to_string(i) + "`";
    case Type::Float: break;
  }
  // Whole values keep a decimal point so they read as floating point.
  std::string digits = format_plain(f);
  // A whole value such as 2 is written "2" by format_plain and becomes "2.0"; non-finite text gets
  // no point appended.
  if (std::isfinite(f) && digits.find('.') == std::string::npos) digits += ".0";
  return "floating point `" + digits + "`";
}

// Counts newlines before end to find the 1-based line; the column is the number of bytes from the
// line start to end. error_at_next passes pos_ + 1, so the column names the offending byte itself.
// end is clamped so an error at the end of input cannot read past the text.
JsonError JsonReader::error_at(std::size_t end, std::string message) const {
  if (end > text_.size()) end = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return JsonError{std::move(message), line, end - line_start};
}

void JsonReader::skip_whitespace() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    // Only the four JSON whitespace bytes are skipped.
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
    ++pos_;
  }
}

// The kind is judged from the first byte alone: "nope" reports Null and fails later in literal.
JsonResult<JsonKind> JsonReader::peek() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofValue));
  switch (text_[pos_]) {
    case 'n': return JsonKind::Null;
    case 't':
    case 'f': return JsonKind::Bool;
    case '"': return JsonKind::String;
    case '[': return JsonKind::Array;
    case '{': return JsonKind::Object;
    default: break;
  }
  if (text_[pos_] == '-' || is_digit(text_[pos_])) return JsonKind::Number;
  return Err(error_at_next(kExpectedValue));
}

// Matches word byte by byte; running out of input is an EOF error, and a wrong byte is "expected
// ident" at that byte. Bytes after the word are not checked here, so in "nullx" the "x" is left
// for the next call.
JsonResult<void> JsonReader::literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ >= text_.size()) return Err(error(kEofValue));
    if (text_[pos_] != expected) return Err(error_at_next("expected ident"));
    ++pos_;
  }
  return {};
}

JsonResult<void> JsonReader::read_null() {
  skip_whitespace();
  return literal("null");
}

JsonResult<bool> JsonReader::read_bool() {
  skip_whitespace();
  // Anything not starting with 't' is tried as "false", so its error names the first mismatching
  // byte.
  if (pos_ < text_.size() && text_[pos_] == 't') {
    TAMZEL_TRY(literal("true"));
    return true;
  }
  TAMZEL_TRY(literal("false"));
  return false;
}

JsonResult<JsonNumber> JsonReader::read_number() {
  skip_whitespace();
  const std::size_t start = pos_;
  const bool negative = pos_ < text_.size() && text_[pos_] == '-';
  if (negative) ++pos_;
  if (pos_ >= text_.size()) return Err(error(kEofValue));
  if (!is_digit(text_[pos_])) return Err(error_at_next("invalid number"));

  // Integer part, accumulated while it fits 64 bits.
  std::uint64_t magnitude = 0;
  bool fits = true;
  // A leading zero must stand alone: "01" is refused, while "0.5" and "0e1" pass.
  if (text_[pos_] == '0') {
    ++pos_;
    if (pos_ < text_.size() && is_digit(text_[pos_])) return Err(error_at_next("invalid number"));
  } else {
    while (pos_ < text_.size() && is_digit(text_[pos_])) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      // The overflow test runs before the multiply. Once a digit would pass UINT64_MAX, fits turns
      // false, but digits are still consumed so the whole token is later parsed as a double.
      if (magnitude > (UINT64_MAX - d) / 10) fits = false;
      if (fits) magnitude = magnitude * 10 + d;
      ++pos_;
    }
  }
  bool integer = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    integer = false;
    ++pos_;
    if (pos_ >= text_.size()) return Err(error(kEofValue));
    if (!is_digit(text_[pos_])) return Err(error_at_next("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    integer = false;
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) return Err(error(kEofValue));
    if (!is_digit(text_[pos_])) return Err(error_at_next("invalid number"));
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
  }

  JsonNumber n;
  n.text = text_.substr(start, pos_ - start);
  if (integer && fits) {
    if (!negative) {
      n.type = JsonNumber::Type::Unsigned;
      n.u = magnitude;
      return n;
    }
    // "-0" has no integer form that keeps its sign: it is the float -0.0.
    if (magnitude != 0 && magnitude <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      n.type = JsonNumber::Type::Signed;
      n.i = static_cast<std::int64_t>(0 - magnitude);
      return n;
    }
  }
  n.type = JsonNumber::Type::Float;
  // The whole token text, sign and exponent included, is parsed. On out_of_range, overflows()
  // decides the side: too large is an error, and too small becomes a zero with the token's sign.
  const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), n.f);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(n.text)) return Err(error("number out of range"));
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

JsonResult<void> JsonReader::read_unicode_escape(std::string& out) {
  auto four_hex = [&](char32_t& v) -> JsonResult<void> {
    v = 0;
    for (int k = 0; k < 4; ++k) {
      if (pos_ >= text_.size()) return Err(error(kEofString));
      const int d = hex_digit(text_[pos_]);
      if (d < 0) return Err(error_at_next("invalid escape"));
      v = v * 16 + static_cast<char32_t>(d);
      ++pos_;
    }
    return {};
  };
  char32_t cp;
  TAMZEL_TRY(four_hex(cp));
  // A trailing surrogate may not come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return Err(error("lone trailing surrogate in hex escape"));
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      return Err(error("lone leading surrogate in hex escape"));
    }
    pos_ += 2;
    char32_t low;
    TAMZEL_TRY(four_hex(low));
    if (low < 0xDC00 || low > 0xDFFF) return Err(error("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  append_utf8(out, cp);
  return {};
}

// Scans a string whose opening quote is at pos_. Returns whether it held an
// escape; `verbatim` receives the raw contents when it did not, `unescaped`
// (when given) the decoded contents when it did.
JsonResult<bool> JsonReader::scan_string(std::string* unescaped, std::string_view* verbatim) {
  ++pos_;  // opening quote
  const std::size_t start = pos_;
  bool escaped = false;
  while (true) {
    if (pos_ >= text_.size()) return Err(error(kEofString));
    const auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      // On the first escape, the verbatim prefix is copied into unescaped so the decoded text
      // continues from it; from then on every plain byte is appended as well.
      if (!escaped && unescaped) unescaped->assign(text_.data() + start, pos_ - start);
      escaped = true;
      ++pos_;
      if (pos_ >= text_.size()) return Err(error(kEofString));
      const char e = text_[pos_++];
      char plain;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          std::string scratch;
          // With no output wanted, the escape is still decoded into a throwaway string, so bad hex
          // or surrogates are refused during skip_value too.
          TAMZEL_TRY(read_unicode_escape(unescaped ? *unescaped : scratch));
          continue;
        }
        default: return Err(error("invalid escape"));
      }
      if (unescaped) unescaped->push_back(plain);
      continue;
    }
    // Raw control bytes are refused inside strings; they must be escaped.
    if (c < 0x20) {
      return Err(error_at_next("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    std::size_t len = 1;
    if (c >= 0x80) {
      // A multibyte sequence is checked as a whole, and a length of 0 is taken as invalid UTF-8.
      len = utf8_sequence_length(text_, pos_);
      if (len == 0) return Err(error_at_next("invalid unicode code point"));
    }
    if (escaped && unescaped) unescaped->append(text_.data() + pos_, len);
    pos_ += len;
  }
  // The view is set only for an escape-free string, so it always points into the input.
  if (!escaped && verbatim) *verbatim = text_.substr(start, pos_ - start);
  ++pos_;  // closing quote
  return escaped;
}

JsonResult<JsonString> JsonReader::read_string() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofValue));
  if (text_[pos_] != '"') return Err(error_at_next(kExpectedValue));
  std::string unescaped;
  std::string_view verbatim;
  // The Result's truth reports a syntax error, and the held bool chooses between the owned and
  // borrowed forms.
  auto escaped = scan_string(&unescaped, &verbatim);
  if (!escaped) return Err(std::move(escaped).error());
  if (*escaped) return JsonString::owned_from(std::move(unescaped));
  return JsonString::borrowed_from(verbatim);
}

// The depth check comes before the bracket is consumed, so the error points at the bracket. With
// depth_ + 1 compared against kMaxDepth, 127 containers may be open and the 128th opening bracket
// is refused.
JsonResult<void> JsonReader::open(char bracket, bool object) {
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofValue));
  if (text_[pos_] != bracket) return Err(error_at_next(kExpectedValue));
  if (depth_ + 1 >= kMaxDepth) return Err(error_at_next("recursion limit exceeded"));
  ++pos_;
  first_[depth_] = true;
  is_object_[depth_] = object;
  ++depth_;
  return {};
}

JsonResult<void> JsonReader::begin_object() { return open('{', true); }
JsonResult<void> JsonReader::begin_array() { return open('[', false); }

// Requires an object opened by begin_object, and the caller must read the member's value before
// calling again. The first call takes a key directly, and later calls need a ',' first, so "{}"
// ends at once and "{\"a\":1,}" is a trailing-comma error.
JsonResult<std::optional<JsonString>> JsonReader::next_member() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofObject));
  bool& first = first_[depth_ - 1];
  if (text_[pos_] == '}') {
    ++pos_;
    --depth_;
    return std::optional<JsonString>();
  }
  if (first) {
    first = false;
  } else {
    if (text_[pos_] != ',') return Err(error_at_next("expected `,` or `}`"));
    ++pos_;
    skip_whitespace();
    if (pos_ >= text_.size()) return Err(error(kEofObject));
    if (text_[pos_] == '}') return Err(error_at_next("trailing comma"));
  }
  // The quote is checked here so a non-string key gets this message rather than read_string's
  // "expected value".
  if (text_[pos_] != '"') return Err(error_at_next("key must be a string"));
  auto key = read_string();
  if (!key) return Err(std::move(key).error());
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofObject));
  if (text_[pos_] != ':') return Err(error_at_next("expected `:`"));
  ++pos_;
  return std::optional<JsonString>(std::move(key).value());
}

// Same separator rules as next_member for arrays: true leaves the cursor before an element the
// caller must read.
JsonResult<bool> JsonReader::next_element() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofList));
  bool& first = first_[depth_ - 1];
  if (text_[pos_] == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (first) {
    first = false;
    return true;
  }
  if (text_[pos_] != ',') return Err(error_at_next("expected `,` or `]`"));
  ++pos_;
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofList));
  if (text_[pos_] == ']') return Err(error_at_next("trailing comma"));
  return true;
}

// Used after the last member a record allows: only '}' may follow, and the object's level is
// popped.
JsonResult<void> JsonReader::expect_object_end() {
  skip_whitespace();
  if (pos_ >= text_.size()) return Err(error(kEofObject));
  if (text_[pos_] != '}') return Err(error_at_next(kExpectedValue));
  ++pos_;
  --depth_;
  return {};
}

// Iterative rather than recursive: base is the depth on entry, and each pass reads one scalar or
// opening bracket. Then the inner loop closes finished containers until one has another value to
// read. Example for [1,[2]]: open, 1, open, 2, then two ']' pops bring depth back to base.
JsonResult<void> JsonReader::skip_value() {
  const std::size_t base = depth_;
  while (true) {
    auto kind = peek();
    if (!kind) return Err(std::move(kind).error());
    switch (*kind) {
      case JsonKind::Null: TAMZEL_TRY(read_null()); break;
      case JsonKind::Bool: TAMZEL_TRY(read_bool()); break;
      case JsonKind::Number: TAMZEL_TRY(read_number()); break;
      // The string is scanned without building any text.
      case JsonKind::String: TAMZEL_TRY(scan_string(nullptr, nullptr)); break;
      case JsonKind::Array: TAMZEL_TRY(begin_array()); break;
      case JsonKind::Object: TAMZEL_TRY(begin_object()); break;
    }
    // Close every container that has no further value, then either stop or
    // go on with the next member's or element's value.
    while (depth_ > base) {
      if (is_object_[depth_ - 1]) {
        auto member = next_member();
        if (!member) return Err(std::move(member).error());
        // For an object, next_member has already consumed the key and ':', so the next pass reads
        // the value.
        if (*member) break;
      } else {
        auto more = next_element();
        if (!more) return Err(std::move(more).error());
        if (*more) break;
      }
    }
    if (depth_ == base) return {};
  }
}

JsonResult<void> JsonReader::finish() {
  skip_whitespace();
  // Anything but whitespace after the top-level value is refused.
  if (pos_ < text_.size()) return Err(error_at_next("trailing characters"));
  return {};
}

// A scalar is consumed to name it, so the error column falls at its last byte; a container is not
// read and the error points at its opening bracket. A malformed scalar gives its syntax error
// instead.
JsonError JsonReader::invalid_type(std::string_view expected) {
  auto kind = peek();
  if (!kind) return std::move(kind).error();
  std::string found;
  switch (*kind) {
    case JsonKind::Null: {
      auto r = read_null();
      if (!r) return std::move(r).error();
      found = "null";
      break;
    }
    case JsonKind::Bool: {
      auto r = read_bool();
      if (!r) return std::move(r).error();
      found = *r ? "boolean `true`" : "boolean `false`";
      break;
    }
    case JsonKind::Number: {
      auto r = read_number();
      if (!r) return std::move(r).error();
      found = r->unexpected();
      break;
    }
    case JsonKind::String: {
      auto r = read_string();
      if (!r) return std::move(r).error();
      found = "string " + debug_quote(r->view());
      break;
    }
    case JsonKind::Array:
      return error_at_next(invalid_type_message("sequence", expected));
    case JsonKind::Object:
      return error_at_next(invalid_type_message("map", expected));
  }
  return error(invalid_type_message(found, expected));
}

// An unsigned integer above max, or any negative integer, is a wrong value: 300 for u8 gives
// "invalid value: integer `300`, expected u8". Any float, even 3.0 or 1e2, is a wrong type.
JsonResult<std::uint64_t> JsonReader::read_unsigned(std::uint64_t max, std::string_view expected) {
  auto kind = peek();
  if (!kind) return Err(std::move(kind).error());
  if (*kind != JsonKind::Number) return Err(invalid_type(expected));
  auto n = read_number();
  if (!n) return Err(std::move(n).error());
  switch (n->type) {
    case JsonNumber::Type::Unsigned:
      if (n->u > max) return Err(error(invalid_value_message(n->unexpected(), expected)));
      return n->u;
    case JsonNumber::Type::Signed:
      return Err(error(invalid_value_message(n->unexpected(), expected)));
    case JsonNumber::Type::Float: break;
  }
  return Err(error(invalid_type_message(n->unexpected(), expected)));
}

JsonResult<std::uint8_t> JsonReader::read_u8() {
  auto v = read_unsigned(UINT8_MAX, "u8");
  if (!v) return Err(std::move(v).error());
  // The narrowing cannot lose bits, because read_unsigned has already checked the value against
  // UINT8_MAX.
  return static_cast<std::uint8_t>(*v);
}

JsonResult<std::uint32_t> JsonReader::read_u32() {
  auto v = read_unsigned(UINT32_MAX, "u32");
  if (!v) return Err(std::move(v).error());
  return static_cast<std::uint32_t>(*v);
}

JsonResult<std::uint64_t> JsonReader::read_u64() { return read_unsigned(UINT64_MAX, "u64"); }

JsonResult<float> JsonReader::read_f32() {
  auto kind = peek();
  if (!kind) return Err(std::move(kind).error());
  if (*kind != JsonKind::Number) return Err(invalid_type("f32"));
  auto n = read_number();
  if (!n) return Err(std::move(n).error());
  // Rounded once, from the decimal text straight to 32 bits.
  float f = 0;
  const auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), f);
  if (r.ec == std::errc::result_out_of_range) {
    // The library reports both ends of the range; the value as a double
    // tells them apart, and the narrowing rounds it as the nearest float.
    f = static_cast<float>(n->as_f64());
    if (std::isinf(f)) return Err(error(invalid_value_message(n->unexpected(), "f32")));
  }
  return f;
}

// read_number has already refused overflow and turned underflow to zero; integers above 2^53 round
// here.
JsonResult<double> JsonReader::read_f64() {
  auto kind = peek();
  if (!kind) return Err(std::move(kind).error());
  if (*kind != JsonKind::Number) return Err(invalid_type("f64"));
  auto n = read_number();
  if (!n) return Err(std::move(n).error());
  return n->as_f64();
}

JsonResult<JsonString> JsonReader::read_text(std::string_view expected) {
  auto kind = peek();
  if (!kind) return Err(std::move(kind).error());
  if (*kind != JsonKind::String) return Err(invalid_type(expected));
  return read_string();
}

JsonResult<std::string_view> JsonReader::read_borrowed_text(std::string_view expected) {
  auto s = read_text(expected);
  if (!s) return Err(std::move(s).error());
  return borrowed(*s, expected);
}

JsonResult<std::string_view> JsonReader::borrowed(const JsonString& s, std::string_view expected) const {
  // An owned string held an escape, so it cannot be a view into the input, and it is refused as a
  // wrong type naming its decoded text.
  if (!s.borrowed()) return Err(error(invalid_type_message("string " + debug_quote(s.view()), expected)));
  return s.view();
}

JsonResult<bool> JsonReader::take_null() {
  auto kind = peek();
  if (!kind) return Err(std::move(kind).error());
  // Any other kind is left unread; only a failing peek is an error.
  if (*kind != JsonKind::Null) return false;
  TAMZEL_TRY(read_null());
  return true;
}

// Shared wording only; callers add the location through error() or error_at_next().
std::string invalid_type_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value_message(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

// Example: found 2 with expected "a tuple of size 3" gives "invalid length 2, expected a tuple of
// size 3".
std::string invalid_length_message(std::size_t found, std::string_view expected) {
  std::string out = "invalid length " + std::to_string(found) + ", expected ";
  out += expected;
  return out;
}

std::string missing_field_message(std::string_view field) {
  std::string out = "missing field `";
  out += field;
  out += '`';
  return out;
}

std::string duplicate_field_message(std::string_view field) {
  std::string out = "duplicate field `";
  out += field;
  out += '`';
  return out;
}

std::string unknown_variant_message(std::string_view found, const std::string_view* names,
                                    std::size_t count) {
  std::string out = "unknown variant `";
  out += found;
  out += "`, ";
  // With no names there is nothing to offer, so the message says there are no variants.
  out += count == 0 ? std::string("there are no variants") : "expected " + one_of(names, count);
  return out;
}

std::string unknown_field_message(std::string_view found, const std::string_view* names,
                                  std::size_t count) {
  std::string out = "unknown field `";
  out += found;
  out += "`, ";
  // Same shape as the variant message; with zero names it says there are no fields.
  out += count == 0 ? std::string("there are no fields") : "expected " + one_of(names, count);
  return out;
}

}  // namespace tamzel::text
