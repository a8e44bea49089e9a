#include "core/text/json_writer.hpp"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tamzel::text
