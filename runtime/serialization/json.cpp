/*
 * Turns JSON texts into one canonical byte form and builds the branch envelope and loop decision
 * on it. write_value copies one value from the reader to a writer, recursing into arrays. Objects
 * go through read_members, which writes each member value into a text of its own and collects the
 * members in a key-sorted map before anything is written. So members come out in key order
 * whatever order they arrived in. canonical_json runs this over a whole text, and the codec
 * methods wrap or unwrap task output with it.
 */
#include "runtime/serialization/json.hpp"

#include <map>

#include "core/base/try.hpp"
#include "core/text/float_format.hpp"
#include "core/text/json_writer.hpp"

namespace tamzel::runtime::serialization {

namespace {

using text::JsonKind;
using text::JsonNumber;
using text::JsonReader;
using text::JsonResult;
using text::JsonWriter;

// Shortest round-trip digits, written plainly (with at least one fraction
// digit) while the first significant digit lies between 10^-5 and 10^15,
// else as "1.5e-7" / "1e16": the number form Python readers of our
// envelopes have always seen.
std::string format_f64(double v) { return text::format_with_fraction(text::shortest_digits(v), -5, 15, false); }

// Declared ahead because read_members and write_value call each other for nested objects.
JsonResult<void> write_value(JsonReader& r, JsonWriter& w);

// An object's members, each value already in canonical form, sorted by key;
// a repeated key keeps its later value.
JsonResult<std::map<std::string, std::string>> read_members(JsonReader& r) {
  TAMZEL_TRY(r.begin_object());
  std::map<std::string, std::string> members;
  while (true) {
    TAMZEL_TRY_ASSIGN(auto name, r.next_member());
    // next_member yields no name once the closing brace is read, which ends the object.
    if (!name) return members;
    // Each member value gets its own writer so its finished text can be stored now and placed
    // after sorting.
    JsonWriter value;
    TAMZEL_TRY(write_value(r, value));
    members.insert_or_assign(std::move(*name).take(), value.take());
  }
}

JsonResult<void> write_value(JsonReader& r, JsonWriter& w) {
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  switch (kind) {
    case JsonKind::Null:
      TAMZEL_TRY(r.read_null());
      w.null();
      return {};
    case JsonKind::Bool: {
      TAMZEL_TRY_ASSIGN(const bool b, r.read_bool());
      w.boolean(b);
      return {};
    }
    case JsonKind::Number: {
      TAMZEL_TRY_ASSIGN(const JsonNumber n, r.read_number());
      switch (n.type) {
        case JsonNumber::Type::Unsigned: w.number(n.u); break;
        case JsonNumber::Type::Signed: w.number(n.i); break;
        // A float is written as preformatted raw text, so 1e2 comes out as 100.0 rather than the
        // writer's own number form.
        case JsonNumber::Type::Float: w.raw(format_f64(n.f)); break;
      }
      return {};
    }
    case JsonKind::String: {
      TAMZEL_TRY_ASSIGN(const auto s, r.read_string());
      w.string(s.view());
      return {};
    }
    case JsonKind::Array: {
      TAMZEL_TRY(r.begin_array());
      w.begin_array();
      while (true) {
        TAMZEL_TRY_ASSIGN(const bool more, r.next_element());
        if (!more) break;
        TAMZEL_TRY(write_value(r, w));
      }
      w.end_array();
      return {};
    }
    case JsonKind::Object: {
      TAMZEL_TRY_ASSIGN(const auto members, read_members(r));
      w.begin_object();
      // The map iterates keys in ascending byte order; values go in raw because they are already
      // canonical text.
      for (const auto& [key, value] : members) w.key(key).raw(value);
      w.end_object();
      return {};
    }
  }
  return {};
}

// The top-level object of a loop decision, or none when the text is valid
// JSON of another kind.
JsonResult<std::optional<std::map<std::string, std::string>>> read_top_object(std::string_view json) {
  JsonReader r(json);
  TAMZEL_TRY_ASSIGN(const JsonKind kind, r.peek());
  std::optional<std::map<std::string, std::string>> members;
  if (kind == JsonKind::Object) {
    TAMZEL_TRY_ASSIGN(members, read_members(r));
  } else {
    // Non-object input is still read through, so malformed JSON fails here instead of yielding
    // none.
    TAMZEL_TRY(r.skip_value());
  }
  // Text left after the value fails, so {"a":1} x is an error, not an object.
  TAMZEL_TRY(r.finish());
  return members;
}

}  // namespace

JsonResult<std::string> canonical_json(std::string_view json) {
  JsonReader r(json);
  JsonWriter w;
  TAMZEL_TRY(write_value(r, w));
  TAMZEL_TRY(r.finish());
  return w.take();
}

SharedBytes JsonCodec::encode_branch_envelope(std::string_view key, const Bytes& output) {
  auto result = canonical_json(as_text(output));
  JsonWriter w;
  w.begin_object().key("branch").string(key).key("result");
  // Output that is not one JSON text still gives an envelope, with null as its result.
  if (result) {
    w.raw(*result);
  } else {
    w.null();
  }
  w.end_object();
  return share(to_bytes(w.text()));
}

Result<LoopDecision, std::string> JsonCodec::decode_loop_decision(const Bytes& output) {
  if (output.empty()) return Err(std::string("empty loop envelope"));
  // JSON text cannot begin with byte 0 or 1, so such a byte marks the binary form: bytes 01 78
  // give Done with value "x".
  if (output[0] == 0 || output[0] == 1) {
    const auto kind = output[0] == 0 ? LoopDecision::Kind::Again : LoopDecision::Kind::Done;
    return LoopDecision{kind, share(Bytes(output.begin() + 1, output.end()))};
  }

  auto top = read_top_object(as_text(output));
  if (!top) return Err(top.error().display());
  static const std::string kBadTag = "missing or invalid '_loop' tag in LoopResult JSON";
  // Valid JSON that is not an object, such as [1], also fails with the tag error.
  if (!*top) return Err(kBadTag);
  const auto& members = **top;
  const auto tag_it = members.find("_loop");
  // Member values are canonical texts: a string value starts with its quote.
  if (tag_it == members.end() || tag_it->second.empty() || tag_it->second.front() != '"') return Err(kBadTag);
  // The stored text is still quoted and escaped, so it is read back as a string to compare its
  // contents.
  JsonReader tag_reader(tag_it->second);
  auto tag = tag_reader.read_string();
  if (!tag) return Err(kBadTag);

  LoopDecision decision;
  if (tag->view() == "again") {
    decision.kind = LoopDecision::Kind::Again;
  } else if (tag->view() == "done") {
    decision.kind = LoopDecision::Kind::Done;
  } else {
    return Err("unknown loop decision tag: '" + std::string(tag->view()) + "'");
  }
  const auto value_it = members.find("value");
  if (value_it == members.end()) return Err(std::string("missing 'value' field in LoopResult JSON"));
  // The value keeps its canonical text: {"_loop":"done","value":{"b":1,"a":2}} gives
  // {"a":2,"b":1}.
  decision.value = share(to_bytes(value_it->second));
  return decision;
}

}  // namespace tamzel::runtime::serialization
