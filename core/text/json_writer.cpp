/*
 * Writes compact JSON into one string buffer. Each write method records the buffer length as a
 * mark, lets before_value place any comma, appends its text, then calls settle. A stack of
 * per-container flags and an after-key flag decide where commas go. When a limit is set and the
 * text would pass it, give_back cuts the buffer back to the mark, adds the dropped bytes to a
 * measured count and switches the writer to measuring for good, so each later write is appended
 * and then removed again. byte_array computes its length first, so a measured array is never
 * formatted.
 */
#include "core/text/json_writer.hpp"

#include <charconv>

namespace tamzel::text {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // Characters that need no escape are copied in runs, not one at a time:
  // snapshot texts are mostly long hex ids.
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes from 0x20 up, other than quote and backslash, extend the current plain run; UTF-8
    // bytes at 0x80 and up land here too because c is unsigned.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flush the plain run that ends just before this byte and restart it after it; an empty run
    // appends nothing.
    out.append(s.substr(plain_from, i - plain_from));
    plain_from = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  // The tail after the last escaped byte, or the whole input when nothing needed escaping.
  out.append(s.substr(plain_from));
  out.push_back('"');
}

std::size_t json_byte_array_length(const std::uint8_t* data, std::size_t size) {
  // An empty array is "[]" (2); otherwise two brackets plus size-1 commas make size+1.
  std::size_t length = size == 0 ? 2 : size + 1;  // the brackets and the commas between the bytes
  // Each byte adds one digit, plus one more at 10 and another at 100: {5, 42, 200} gives 4 + 1 + 2
  // + 3 = 10, the length of [5,42,200].
  for (std::size_t i = 0; i < size; ++i) length += 1 + (data[i] >= 10) + (data[i] >= 100);
  return length;
}

void JsonWriter::settle(std::size_t mark) {
  // With no limit set this early return is always taken; once measuring, every write is cut back,
  // so the buffer stays at the length where measuring began.
  if (!measuring_ && out_.size() <= keep_at_most_) return;
  give_back(mark, 0);
}

void JsonWriter::give_back(std::size_t mark, std::size_t unwritten) {
  measuring_ = true;
  // Bytes appended since the mark, plus any never appended, are counted so that size() still
  // reports the full length.
  measured_ += out_.size() - mark + unwritten;
  out_.resize(mark);
}

void JsonWriter::before_value() {
  // The value right after a key follows its colon and takes no comma; the flag is cleared so the
  // next element gets one.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level (no open container) nothing goes before a value; inside a container every element
  // but the first gets a comma.
  if (!first_.empty()) {
    if (!first_.back()) out_.push_back(',');
    first_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  const std::size_t mark = out_.size();
  before_value();
  out_.push_back('{');
  // Children start with the flag true, so the first child gets no comma.
  first_.push_back(true);
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  const std::size_t mark = out_.size();
  // Closing brackets skip before_value because they never take a comma; each end must pair with an
  // earlier begin so the stack is not empty here.
  out_.push_back('}');
  first_.pop_back();
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  const std::size_t mark = out_.size();
  before_value();
  out_.push_back('[');
  first_.push_back(true);
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  const std::size_t mark = out_.size();
  out_.push_back(']');
  first_.pop_back();
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  const std::size_t mark = out_.size();
  // The key takes the comma like any element; its value then skips the comma through after_key_.
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  const std::size_t mark = out_.size();
  before_value();
  append_json_string(out_, s);
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::key_unescaped(std::string_view name) {
  // The quoted name is a write that settles on its own; the colon is a second write with its own
  // mark.
  string_unescaped(name);
  const std::size_t mark = out_.size();
  out_.push_back(':');
  after_key_ = true;
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::string_unescaped(std::string_view s) {
  const std::size_t mark = out_.size();
  before_value();
  out_.push_back('"');
  out_.append(s);
  out_.push_back('"');
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::null() { return raw("null"); }
JsonWriter& JsonWriter::boolean(bool b) { return raw(b ? "true" : "false"); }

JsonWriter& JsonWriter::number(std::uint64_t v) {
  // 24 bytes hold the 20 digits of UINT64_MAX, or a sign plus 19 digits for INT64_MIN.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

JsonWriter& JsonWriter::number(std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return raw(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  const std::size_t mark = out_.size();
  before_value();
  out_ += json_text;
  settle(mark);
  return *this;
}

JsonWriter& JsonWriter::byte_array(const std::uint8_t* data, std::size_t size) {
  const std::size_t mark = out_.size();
  before_value();
  // With a limit, the length is known before formatting, so a measuring writer or an array that
  // would pass the limit is only counted; any comma already put by before_value is given back with
  // it.
  if (keep_at_most_ != kKeepAll) {
    const std::size_t length = json_byte_array_length(data, size);
    if (measuring_ || out_.size() + length > keep_at_most_) {
      give_back(mark, length);
      return *this;
    }
  }
  out_.push_back('[');
  // Three digits hold 255, the largest byte value.
  char buf[4];
  for (std::size_t i = 0; i < size; ++i) {
    if (i) out_.push_back(',');
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(data[i]));
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
  }
  out_.push_back(']');
  settle(mark);
  return *this;
}

}  // namespace tamzel::text
