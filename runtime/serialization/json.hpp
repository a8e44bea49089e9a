#pragma once
// The engine's own encodings of task values: the envelope a branch node
// wraps around its chosen chain's output, and the decision a loop body
// returns. Python task bodies read and produce these texts, so their bytes
// are fixed: compact JSON, object members in ascending byte order of their
// keys, numbers in one canonical form.
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/text/json_reader.hpp"

namespace tamzel::runtime {

// One run of a loop body asks to run the body again with `value`, or to end
// the loop with `value` as its output.
struct LoopDecision {
  enum class Kind { Again, Done };
  Kind kind = Kind::Done;
  SharedBytes value;
};

namespace serialization {

// Re-writes one JSON text (surrounded by nothing but JSON whitespace) in the
// canonical compact form: no blanks; object members sorted by key bytes, of
// two equal keys only the later kept; integers that fit 64 bits as integers,
// every other number as its shortest round-trip f64 digits with ".0" where
// no exponent is written (1e2 -> 100.0, 1e16 -> 1e16); minimal string
// escaping. Errors are the reader's, with their position.
text::JsonResult<std::string> canonical_json(std::string_view json);

class JsonCodec {
 public:
  // {"branch":<key>,"result":<output re-written canonically, or null when the
  // output is not one JSON text>}. Nothing in it can fail: any key is a valid
  // JSON string and any output has a value.
  static SharedBytes encode_branch_envelope(std::string_view key, const Bytes& output);

  // A loop body's output: a leading byte 0 (again) or 1 (done) followed by
  // the value as it stands, or, for any other first byte, a JSON object with
  // "_loop" ("again" / "done") and "value" (re-written canonically). The
  // error is the decoder's message alone; callers attach the loop's id.
  static Result<LoopDecision, std::string> decode_loop_decision(const Bytes& output);
};

}  // namespace serialization
}  // namespace tamzel::runtime
