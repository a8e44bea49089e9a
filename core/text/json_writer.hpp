#pragma once
// Compact JSON writer for texts that are compared byte for byte (snapshot
// form, envelopes, join inputs, loop values). No whitespace; commas and colons
// are placed automatically; strings use the minimal escaping below.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel::text {

// Appends `s` as a JSON string: `"` and `\` escaped, \b \t \n \f \r short
// escapes, other bytes below 0x20 as \u00xx (lower-case hex), everything else
// (solidus, DEL, non-ASCII UTF-8) as itself.
void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view s);
  // The same for text known to hold no byte that needs escaping (hex ids):
  // a snapshot's results map writes two such ids per entry, and scanning
  // them for escapes was most of the cost of encoding a long run's snapshot.
  JsonWriter& key_unescaped(std::string_view name);
  JsonWriter& string_unescaped(std::string_view s);
  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& number(std::uint64_t v);
  JsonWriter& number(std::int64_t v);
  JsonWriter& number(std::uint32_t v) { return number(static_cast<std::uint64_t>(v)); }
  JsonWriter& number(std::uint8_t v) { return number(static_cast<std::uint64_t>(v)); }
  // A pre-formatted JSON number (or other scalar) written as it stands.
  JsonWriter& raw(std::string_view json_text);
  // Array of the byte values as decimal integers.
  JsonWriter& byte_array(const std::uint8_t* data, std::size_t size);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void before_value();
  std::string out_;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace tamzel::text
