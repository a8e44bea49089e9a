/*
 * Tests two decoders of task output: the branch envelope, which wraps a key and an output into one
 * JSON object whose result is the output rewritten canonically or null, and the loop decision,
 * which reads either a raw value behind a leading byte or a JSON object with a _loop tag and a
 * value, then applies the iteration limit. Helpers turn each outcome into one string, so every
 * table row compares a single expected text.
 */
#include <gtest/gtest.h>

#include "runtime/execution/loop_runner.hpp"
#include "runtime/serialization/json.hpp"

namespace tamzel::runtime {
namespace {

using serialization::JsonCodec;

// Malformed output never surfaces as an error through this helper; the tables expect it inside the
// envelope as null.
std::string envelope(std::string_view key, std::string_view output) {
  return std::string(as_text(*JsonCodec::encode_branch_envelope(key, to_bytes(output))));
}

TEST(BranchEnvelopeTest, ResultIsTheOutputRewrittenCanonically) {
  struct Case {
    std::string_view output;
    std::string_view result;
  };
  // Worked rows: 1e2 is read as a float and written back as 100.0 while 10 stays the integer 10;
  // 18446744073709551615 still fits an unsigned 64-bit integer, but one more does not and turns
  // into 1.8446744073709552e19.
  const Case cases[] = {
      // Members sorted by key bytes, at every depth; a repeated key keeps its last value.
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
      {R"( { "z" : [ {"y":1,"x":[]} ], "B":{}, "a":"A", "a":"last" } )", R"({"B":{},"a":"last","z":[{"x":[],"y":1}]})"},
      // Numbers: integers that fit 64 bits stay integers, the rest are f64.
      {"10", "10"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-0", "-0.0"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"2.50", "2.5"},
      {"0.1", "0.1"},
      {"1e15", "1000000000000000.0"},
      {"1e16", "1e16"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"-1.5E-7", "-1.5e-7"},
      {"123456789012345678901234", "1.2345678901234569e23"},
      // Strings: minimal escaping, escapes of the input decoded first.
      {R"("a\u0062\/c")", R"("ab/c")"},
      {R"("q\"b\\n\n\t\u0001\u007f é")", "\"q\\\"b\\\\n\\n\\t\\u0001\x7f é\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"[true,false,null]", "[true,false,null]"},
      // Anything that is not exactly one JSON text becomes null.
      {"abc", "null"},
      {"", "null"},
      {"{\"a\":1} x", "null"},
      {"1 2", "null"},
      {"[1,]", "null"},
      {"1e400", "null"},
      {"\"\xff\"", "null"},
      {" \t\r\n\"ok\"\n", R"("ok")"},
  };
  for (const auto& c : cases) {
    // Each row's result is spliced into the fixed envelope text under the key gold, so a row
    // checks only how its output alone is rewritten.
    EXPECT_EQ(envelope("gold", c.output), R"({"branch":"gold","result":)" + std::string(c.result) + "}")
        << "output: " << c.output;
  }
}

TEST(BranchEnvelopeTest, KeyIsEscapedAndNestingIsLimited) {
  // The key is escaped as a JSON string but otherwise kept as given.
  EXPECT_EQ(envelope("a\"b\\c\n", "1"), R"({"branch":"a\"b\\c\n","result":1})");
  // 127 levels are read; at 128 the output no longer counts as JSON.
  const std::string deep127 = std::string(127, '[') + std::string(127, ']');
  // One level deeper than deep127: the whole result turns into null rather than an error or a
  // cut-off value.
  const std::string deep128 = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(envelope("k", deep127), R"({"branch":"k","result":)" + deep127 + "}");
  EXPECT_EQ(envelope("k", deep128), R"({"branch":"k","result":null})");
}

// Error texts name the loop by the hex form of its TaskId, not by the string lp passed to the
// resolver, so expected messages are built from this.
const std::string kLoopHex = TaskId::from("lp").to_hex();

// The defaults put iteration 0 well under a maximum of 5 with Fail, so the decoding tests never
// reach the limit.
Result<LoopDecision, RuntimeError> decide(std::string_view output, std::uint32_t iteration = 0,
                                          std::uint32_t max = 5, OnMaxPolicy on_max = OnMaxPolicy::Fail) {
  return loop_runner::resolve_loop_iteration(to_bytes(output), iteration, "lp", max, on_max);
}

// Writes again or done followed by the value's raw bytes, so binary values compare byte for byte,
// or the error message when there is one.
std::string describe(const Result<LoopDecision, RuntimeError>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  return std::string(r->kind == LoopDecision::Kind::Again ? "again " : "done ") + std::string(as_text(*r->value));
}

// As the rows show, a leading byte 0 means again and 1 means done with the rest taken raw;
// otherwise the output is parsed as JSON, its value rewritten canonically as in the envelope
// tests, extra members ignored and a repeated _loop tag keeping its last value.
TEST(LoopDecisionTest, BothFormsDecode) {
  using namespace std::string_literals;
  struct Case {
    std::string output;
    std::string decision;
  };
  const Case cases[] = {
      {"\x01"s, "done "},
      {"\x00"s "42", "again 42"},
      // The leading-byte value is taken as it stands, JSON or not.
      {"\x01"s "{\"b\":1,  \"a\":2}", "done {\"b\":1,  \"a\":2}"},
      {"\x00"s "\xff\x00"s, "again \xff\x00"s},
      {R"({"_loop":"again","value":null})", "again null"},
      {R"({"value":{"y":1e2,"x":"s"},"_loop":"done","extra":[1]})", R"(done {"x":"s","y":100.0})"},
      {R"( {"_loop":"done","value":"x"} )", R"(done "x")"},
      {R"({"_loop":"a\u0067ain","value":0})", "again 0"},
      {R"({"_loop":"done","_loop":"again","value":1})", "again 1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(decide(c.output)), c.decision);
  }
}

// Every decode failure carries the same prefix naming the loop and the expected type; parser
// positions count from 1, so the 9 bytes of {"_loop": end in EOF at column 9.
TEST(LoopDecisionTest, DecodeErrorsNameTheLoop) {
  const std::string prefix = "error: Failed to decode input for task '" + kLoopHex + "' (expected LoopEnvelope): ";
  struct Case {
    std::string_view output;
    std::string_view message;
  };
  const Case cases[] = {
      {"", "empty loop envelope"},
      {"{\"_loop\":", "EOF while parsing a value at line 1 column 9"},
      {"nope", "expected ident at line 1 column 2"},
      {R"({"_loop":"done","value":1} [])", "trailing characters at line 1 column 28"},
      {R"({"value":1})", "missing or invalid '_loop' tag in LoopResult JSON"},
      {"[1,2]", "missing or invalid '_loop' tag in LoopResult JSON"},
      {"{}", "missing or invalid '_loop' tag in LoopResult JSON"},
      {R"({"_loop":1,"value":1})", "missing or invalid '_loop' tag in LoopResult JSON"},
      {R"({"_loop":"again","_loop":null,"value":1})", "missing or invalid '_loop' tag in LoopResult JSON"},
      {R"({"_loop":"DONE","value":1})", "unknown loop decision tag: 'DONE'"},
      // The tag is checked before the value.
      {R"({"_loop":"stop"})", "unknown loop decision tag: 'stop'"},
      {R"({"_loop":"done"})", "missing 'value' field in LoopResult JSON"},
  };
  for (const auto& c : cases) {
    const auto r = decide(c.output);
    EXPECT_EQ(describe(r), prefix + std::string(c.message)) << "output: " << c.output;
    if (!r.ok()) {
      // Besides the text, the error must hold a CodecError.
      EXPECT_NE(r.error().as<CodecError>(), nullptr);
    }
  }
}

// An again at iteration i reaches the limit when i + 1 is at least max: with max 2, iteration 0
// goes on, while iteration 1 fails under Fail or turns into done with the same value under
// ExitWithLast.
TEST(LoopDecisionTest, LimitAndPolicy) {
  const std::string again = R"({"_loop":"again","value":null})";
  // The limit error quotes max, not the iteration that hit it.
  const std::string limit = "error: Loop '" + kLoopHex + "' exceeded max iterations (2)";
  struct Case {
    std::string output;
    std::uint32_t iteration;
    std::uint32_t max;
    OnMaxPolicy on_max;
    std::string decision;
  };
  const Case cases[] = {
      {again, 0, 2, OnMaxPolicy::Fail, "again null"},
      {again, 1, 2, OnMaxPolicy::ExitWithLast, "done null"},
      {again, 1, 2, OnMaxPolicy::Fail, limit},
      {again, 7, 2, OnMaxPolicy::Fail, limit},
      {std::string(1, '\0') + "v", 0, 1, OnMaxPolicy::ExitWithLast, "done v"},
      // Done always ends the loop, even past the limit.
      {std::string(1, '\1') + "v", 9, 2, OnMaxPolicy::Fail, "done v"},
      // The last index does not wrap around.
      {again, UINT32_MAX, UINT32_MAX, OnMaxPolicy::ExitWithLast, "done null"},
      {again, UINT32_MAX - 2, UINT32_MAX, OnMaxPolicy::Fail, "again null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(decide(c.output, c.iteration, c.max, c.on_max)), c.decision)
        << "iteration " << c.iteration << " of " << c.max;
  }
}

}  // namespace
}  // namespace tamzel::runtime
