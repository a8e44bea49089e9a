#include "core/text/json_writer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tamzel::text {
namespace {

TEST(JsonWriter, EscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, const char*> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f", "\"\x7f\""},                      // DEL as itself
      {"a/b", "\"a/b\""},                        // solidus as itself
      {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},  // UTF-8 as itself
      {"\x1b[0m", "\"\\u001b[0m\""},
  };
  for (const auto& [in, out] : cases) {
    std::string s;
    append_json_string(s, in);
    EXPECT_EQ(s, out);
  }
}

TEST(JsonWriter, CompactNestedStructure) {
  JsonWriter w;
  w.begin_object()
      .key("a").number(std::uint64_t{1})
      .key("b").begin_array().string("x").null().boolean(true).number(std::int64_t{-5}).end_array()
      .key("c").begin_object().end_object()
      .key("d").byte_array(reinterpret_cast<const std::uint8_t*>("\x00\xff\x10"), 3)
      .key("e").byte_array(nullptr, 0)
      .key("f").raw("2.0")
      .key_unescaped("g").begin_array().string_unescaped("0a").string_unescaped("ff").end_array()
      .key_unescaped("h").string_unescaped("")
      .end_object();
  EXPECT_EQ(w.text(), R"({"a":1,"b":["x",null,true,-5],"c":{},"d":[0,255,16],"e":[],"f":2.0,"g":["0a","ff"],"h":""})");
}

TEST(JsonWriter, AByteArrayLengthIsTheLengthOfItsText) {
  const std::vector<std::vector<std::uint8_t>> cases = {
      {}, {0}, {9, 10}, {99, 100, 255}, {7, 42, 200, 0, 1},
  };
  for (const auto& bytes : cases) {
    JsonWriter w;
    w.byte_array(bytes.data(), bytes.size());
    EXPECT_EQ(json_byte_array_length(bytes.data(), bytes.size()), w.text().size()) << w.text();
  }
}

// A limited writer holds the text only while it fits: past the limit it
// keeps what it had and measures the rest, so its size is always the size
// of the whole text and what it holds never exceeds the limit.
TEST(JsonWriter, AWriterWithALimitMeasuresWhatItCannotKeep) {
  const std::vector<std::uint8_t> bytes(50, 200);  // 200 bytes of text
  auto write = [&](JsonWriter& w) {
    w.begin_object()
        .key("id").string("a\"b\n")
        .key("bytes").byte_array(bytes.data(), bytes.size())
        .key_unescaped("n").number(std::uint64_t{7})
        .key("list").begin_array().null().boolean(false).string_unescaped("x").end_array()
        .end_object();
  };
  JsonWriter whole;
  write(whole);
  const std::size_t length = whole.text().size();
  const std::size_t array_at = whole.text().find('[');
  for (std::size_t limit : {std::size_t{0}, std::size_t{1}, array_at, array_at + 150, length - 1, length,
                            length + 1}) {
    JsonWriter w(limit);
    write(w);
    EXPECT_EQ(w.size(), length) << limit;
    EXPECT_EQ(w.kept_whole(), limit >= length) << limit;
    EXPECT_LE(w.text().size(), limit) << limit;
    EXPECT_EQ(whole.text().substr(0, w.text().size()), w.text()) << limit;
  }
}

}  // namespace
}  // namespace tamzel::text
