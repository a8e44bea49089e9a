/*
 * Tests a streaming JSON reader through the calls its callers make: skipping a whole value,
 * walking objects and arrays member by member, and typed reads of numbers, strings and booleans.
 * Each test builds a JsonReader over a literal, calls methods in the order a caller would
 * (begin_object, next_member, a value read, finish), and compares results or the error text. An
 * error's display adds "at line L column C" to its message, the column being where the reader
 * stood when it failed. Nesting depth is capped at 127 levels for both skipping and
 * member-by-member reads.
 */
#include "core/text/json_reader.hpp"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <string>

namespace tamzel::text {
namespace {

// Reads one whole value and the end of the text; the error's display text,
// or "" when the text is well formed.
std::string check_whole(std::string_view text) {
  JsonReader r(text);
  auto v = r.skip_value();
  if (!v) return v.error().display();
  // finish is what turns text after the value into an error, as in the trailing-characters case;
  // skip_value alone would stop at the first complete value.
  auto end = r.finish();
  return end ? "" : end.error().display();
}

// Columns count from the start of the current line: the empty text fails at column 0 and three
// spaces at column 3. In "[\n  tru]" the second line is "  tru]", and the reader fails at column
// 6, after the bracket that ends the bad identifier.
TEST(JsonReader, SyntaxErrorsNameTheLineAndColumn) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"@", "expected value at line 1 column 1"},
      {"{\"a\":1} x", "trailing characters at line 1 column 9"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[\n  tru]", "expected ident at line 2 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc3\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},  // encoded surrogate
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"{\n\"a\": [1,\n  2,\n  {]}", "key must be a string at line 4 column 4"},
  };
  // The text follows a failed expectation so the report names the case.
  for (const auto& [text, message] : cases) EXPECT_EQ(check_whole(text), message) << text;
}

// Accepted forms include whitespace around the value, carriage returns and tabs, an escaped
// surrogate pair, negative zero and an upper-case exponent with a sign.
TEST(JsonReader, WellFormedTextsAreSkippedWhole) {
  const std::string_view ok[] = {
      " {\"a\" : [1, -2.5e-3, true, false, null, \"x\\\"\\u00e9\"], \"b\" : {}, \"c\":[]} \r\n\t",
      "\"\\ud83d\\ude00\"",
      "-0",
      "1E+2",
  };
  for (auto text : ok) EXPECT_EQ(check_whole(text), "") << text;
}

// 127 nested arrays are accepted and 128 refused, and the error sits at column 128, the bracket
// that would open the 128th level.
TEST(JsonReader, RefusesNestingOf128Levels) {
  const std::string deepest_allowed = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(check_whole(deepest_allowed), "");
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(check_whole(too_deep), "recursion limit exceeded at line 1 column 128");

  // The limit holds for values read member by member, not only for skipping.
  std::string objects;
  // 128 unclosed objects, so only the depth limit can end the loop below.
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  JsonReader r(objects);
  int opened = 0;
  while (true) {
    // Each begin_object opens one level, and next_member reads the key "a" and leaves the reader
    // at its value, which is the next object.
    auto begun = r.begin_object();
    if (!begun) {
      EXPECT_EQ(begun.error().message, "recursion limit exceeded");
      break;
    }
    ++opened;
    ASSERT_TRUE(r.next_member().ok());
  }
  // 127 objects open and the 128th is refused, the same limit skip_value applies.
  EXPECT_EQ(opened, 127);
}

// Integers that fit u64 are Unsigned, negative integers that fit i64 are Signed, and everything
// else is Float: fractions, exponents, -0, and integers one past either end, such as
// 18446744073709551616, which is the u64 maximum plus one.
TEST(JsonReader, NumbersKeepIntegersApartFromFloats) {
  using T = JsonNumber::Type;
  struct Case {
    std::string_view text;
    T type;
    double value;
  };
  const Case cases[] = {
      {"0", T::Unsigned, 0},
      {"-0", T::Float, -0.0},
      {"18446744073709551615", T::Unsigned, 18446744073709551615.0},
      {"18446744073709551616", T::Float, 18446744073709551616.0},
      {"-9223372036854775808", T::Signed, -9223372036854775808.0},
      {"-9223372036854775809", T::Float, -9223372036854775809.0},
      {"1.0", T::Float, 1.0},
      {"1e2", T::Float, 100.0},
      {"-2.5E-1", T::Float, -0.25},
      {"1e-400", T::Float, 0.0},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    auto n = r.read_number();
    ASSERT_TRUE(n.ok()) << c.text << ": " << n.error().display();
    EXPECT_EQ(n->type, c.type) << c.text;
    EXPECT_EQ(n->as_f64(), c.value) << c.text;
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so signbit is what tells the "-0" case apart.
    EXPECT_EQ(std::signbit(n->as_f64()), std::signbit(c.value)) << c.text;
    // The number keeps the exact source text it was read from.
    EXPECT_EQ(n->text, c.text);
  }
  // Both extremes are checked through their integer fields, because the double compared above
  // rounds the u64 maximum up to 2^64.
  JsonReader max_u64("18446744073709551615");
  EXPECT_EQ(max_u64.read_number()->u, UINT64_MAX);
  JsonReader min_i64("-9223372036854775808");
  EXPECT_EQ(min_i64.read_number()->i, INT64_MIN);
}

// read_u8 errors name what was found. An integer out of range is an invalid value, and any other
// kind is an invalid type. Floats are shown in a normalized form, so 1e2 appears as 100.0 and -0
// as -0.0. Arrays and objects are called sequence and map. After a scalar, the column is at its
// end. For a container it is the opening bracket, column 2 in " [1]".
TEST(JsonReader, TypedReadsNameWhatTheyFoundAndExpected) {
  const std::pair<std::string_view, std::string_view> u8_cases[] = {
      {"300", "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
      {"1e2", "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {"2.5", "invalid type: floating point `2.5`, expected u8 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"\"a\\\"b\\n\"", "invalid type: string \"a\\\"b\\n\", expected u8 at line 1 column 8"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"false", "invalid type: boolean `false`, expected u8 at line 1 column 5"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
      {" [1]", "invalid type: sequence, expected u8 at line 1 column 2"},
      {"{}", "invalid type: map, expected u8 at line 1 column 1"},
  };
  for (const auto& [text, message] : u8_cases) {
    JsonReader r(text);
    auto v = r.read_u8();
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().display(), message);
  }
  JsonReader u32("4294967296");
  EXPECT_EQ(u32.read_u32().error().message, "invalid value: integer `4294967296`, expected u32");
  JsonReader u64("18446744073709551616");
  // 2^64 overflows u64, so it was read as a Float, and the message shows that double's digits
  // rather than the source text.
  EXPECT_EQ(u64.read_u64().error().message,
            "invalid type: floating point `18446744073709552000.0`, expected u64");
  JsonReader text("5");
  // read_text refuses a number with the phrase "a string" as the expected kind.
  EXPECT_EQ(text.read_text().error().message, "invalid type: integer `5`, expected a string");
}

// read_f32 rounds to the nearest float. 16777217 needs 25 bits and becomes 16777216, 1e-50
// underflows to zero, and 3.40282356e38 still rounds down to FLT_MAX. Only magnitudes beyond the
// float range are refused.
TEST(JsonReader, F32TakesTheNearestFloatOrRefusesOverflow) {
  const std::pair<std::string_view, float> ok[] = {
      {"2", 2.0f},          {"0.1", 0.1f},        {"-1.5", -1.5f},       {"16777217", 16777216.0f},
      {"3.40282356e38", FLT_MAX}, {"1e-50", 0.0f}, {"1e-45", 1e-45f},
  };
  for (const auto& [text, value] : ok) {
    JsonReader r(text);
    auto f = r.read_f32();
    ASSERT_TRUE(f.ok()) << text << ": " << f.error().display();
    EXPECT_EQ(*f, value) << text;
  }
  JsonReader big("-1e39");
  // The overflowing value is displayed with its full integer digits: -1 followed by 39 zeros and
  // ".0".
  EXPECT_EQ(big.read_f32().error().message,
            "invalid value: floating point `-1" + std::string(39, '0') + ".0`, expected f32");
  JsonReader null("null");
  EXPECT_EQ(null.read_f32().error().message, "invalid type: null, expected f32");
}

TEST(JsonReader, StringsAreBorrowedUnlessTheyHoldEscapes) {
  struct Case {
    std::string_view json;
    std::string_view value;
    bool borrowed;
  };
  const Case cases[] = {
      {"\"plain é\"", "plain é", true},
      {"\"\"", "", true},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\/\b\f\n\r\t", false},
      {"\"x\\u00e9\\ud83d\\ude00\\u0000y\"", std::string_view("x\xc3\xa9\xf0\x9f\x98\x80\0y", 9), false},
  };
  for (const auto& c : cases) {
    JsonReader r(c.json);
    auto s = r.read_string();
    ASSERT_TRUE(s.ok()) << c.json;
    EXPECT_EQ(s->view(), c.value) << c.json;
    EXPECT_EQ(s->borrowed(), c.borrowed) << c.json;
  }
  JsonReader plain("\"abc\"");
  EXPECT_EQ(*plain.read_borrowed_text(), "abc");
  // read_borrowed_text refuses any string that needed decoding, even when the decoded value is
  // plain, and reports the decoded value and the column after the closing quote.
  JsonReader escaped("\"a\\u0062c\"");
  EXPECT_EQ(escaped.read_borrowed_text().error().display(),
            "invalid type: string \"abc\", expected a borrowed string at line 1 column 10");
}

// Unknown members are passed over with skip_value, even nested ones, and known ones are read with
// typed calls. next_element answers false at the closing bracket and next_member answers an empty
// optional at the closing brace. finish then accepts only trailing whitespace.
TEST(JsonReader, CallersWalkMembersAndSkipWhatTheyDoNotKnow) {
  JsonReader r(R"( {"skip": {"a": [1, {"b": null}], "c": "\u0041"}, "keep" : 7, "list": [true]} )");
  ASSERT_TRUE(r.begin_object().ok());
  auto m = r.next_member();
  ASSERT_EQ(m->value().view(), "skip");
  ASSERT_TRUE(r.skip_value().ok());
  m = r.next_member();
  ASSERT_EQ(m->value().view(), "keep");
  EXPECT_EQ(*r.read_u32(), 7u);
  m = r.next_member();
  ASSERT_EQ(m->value().view(), "list");
  ASSERT_TRUE(r.begin_array().ok());
  EXPECT_TRUE(*r.next_element());
  EXPECT_TRUE(*r.read_bool());
  EXPECT_FALSE(*r.next_element());
  EXPECT_FALSE(r.next_member()->has_value());
  EXPECT_TRUE(r.finish().ok());

  // Where a one-member object must end, a further member is refused.
  JsonReader one(R"({"A":1,"B":2})");
  ASSERT_TRUE(one.begin_object().ok());
  ASSERT_TRUE(one.next_member().ok());
  ASSERT_TRUE(one.read_u8().ok());
  // expect_object_end finds a comma where the closing brace must be and reports column 7, the
  // comma's position.
  EXPECT_EQ(one.expect_object_end().error().display(), "expected value at line 1 column 7");
}

}  // namespace
}  // namespace tamzel::text
