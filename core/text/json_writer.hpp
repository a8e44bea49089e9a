#pragma once
// Compact JSON writer for texts that are compared byte for byte (snapshot
// form, envelopes, join inputs, loop values). No whitespace; commas and colons
// are placed automatically; strings use the minimal escaping below.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel::text {

// Appends `s` as a JSON string: `"` and `\` escaped, \b \t \n \f \r short
// escapes, other bytes below 0x20 as \u00xx (lower-case hex), everything else
// (solidus, DEL, non-ASCII UTF-8) as itself.
void append_json_string(std::string& out, std::string_view s);

// The length of byte_array's text for `size` bytes: the brackets, the
// commas and one to three digits per byte.
std::size_t json_byte_array_length(const std::uint8_t* data, std::size_t size);

class JsonWriter {
 public:
  JsonWriter() = default;
  // A writer that keeps at most `keep_at_most` bytes of text. Once the text
  // grows past that it keeps nothing more and only measures the rest, so
  // the length of a text too long to keep is known without ever holding
  // it: a byte array, which writes a value out at up to four times its
  // size, is measured before it would be written.
  explicit JsonWriter(std::size_t keep_at_most) : keep_at_most_(keep_at_most) {}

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

  // The text; the part kept so far once kept_whole() is false.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  // The length of the whole text written, kept or only measured.
  std::size_t size() const { return out_.size() + measured_; }
  bool kept_whole() const { return !measuring_; }

 private:
  static constexpr std::size_t kKeepAll = std::numeric_limits<std::size_t>::max();

  void before_value();
  // Ends a write that began when the text was `mark` bytes long: a text
  // grown past what is kept gives the write back and counts it instead.
  void settle(std::size_t mark);
  // Drops what was written since `mark`, counting it and `unwritten` more
  // bytes as measured: from now on the writer only measures.
  void give_back(std::size_t mark, std::size_t unwritten);

  std::string out_;
  std::size_t keep_at_most_ = kKeepAll;
  std::size_t measured_ = 0;
  bool measuring_ = false;
  // One entry per open container: true until its first element is written.
  std::vector<bool> first_;
  bool after_key_ = false;
};

}  // namespace tamzel::text
