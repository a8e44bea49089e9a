// The value codec: json.dumps/json.loads text at the boundary, the join-input
// reading asked for explicitly, the UTF-8 refusals, and which failures are
// json's verdict on the value.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "py/codec.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using codec::ValueForm;
using testing::eval;
using testing::raised;

std::string repr_of(PyObject* obj) {
  OwnedRef text = OwnedRef::steal(PyObject_Repr(obj));
  if (!text) return testing::take_exception();
  return PyUnicode_AsUTF8(text.get());
}

// "= <repr>" for a value, "! <Type: message>" for a failure.
std::string decoded(std::string_view bytes, ValueForm form) {
  auto value = codec::decode_to_pyobject(bytes, form);
  if (!value) return "! " + raised(std::move(value).error());
  return "= " + repr_of(value->get());
}

std::string encoded(const std::string& expression) {
  OwnedRef value = eval(expression);
  auto bytes = codec::encode_pyobject(value.get());
  if (!bytes) return "! " + raised(std::move(bytes).error());
  return "= " + std::string(as_text(*bytes));
}

TEST(Codec, EncodesAsJsonDumpsWritesWithItsDefaults) {
  const std::pair<const char*, const char*> cases[] = {
      {"None", "= null"},
      {"{'b': 1, 'a': [1, 2]}", "= {\"b\": 1, \"a\": [1, 2]}"},  // insertion order, ", " and ": "
      {"'\\u00e9'", "= \"\\u00e9\""},                            // ASCII only
      {"float('nan')", "= NaN"},
      {"{1, 2}", "! TypeError: Object of type set is not JSON serializable"},
  };
  for (const auto& [expression, expected] : cases) EXPECT_EQ(encoded(expression), expected) << expression;
}

TEST(Codec, RefusesADumpsResultThatIsNotAStr) {
  testing::exec("import json\n_real_dumps = json.dumps\njson.dumps = lambda value: b'1'\n");
  const std::string result = encoded("1");
  testing::exec("json.dumps = _real_dumps\n");
  EXPECT_EQ(result, "! TypeError: 'bytes' object cannot be converted to 'str'");
}

TEST(Codec, ReadsBranchResultsOnlyWhenAskedFor) {
  struct Case {
    const char* bytes;
    const char* as_join;
    const char* as_plain;
  };
  const Case cases[] = {
      // The engine's form: outputs as byte values.
      {R"([["left",[49]],["right",[34,120,34]]])", "= {'left': 1, 'right': 'x'}",
       "= [['left', [49]], ['right', [34, 120, 34]]]"},
      // An output may also be a string holding the bytes; blanks are allowed between tokens.
      {" [ [\"a\" , \"1\" ] ]\n", "= {'a': 1}", "= [['a', '1']]"},
      // A repeated name keeps its first place and takes the last value.
      {R"([["a",[49]],["b",[50]],["a",[51]]])", "= {'a': 3, 'b': 2}", "= [['a', [49]], ['b', [50]], ['a', [51]]]"},
      // Not the form: plain JSON whatever the reader asked for.
      {"[]", "= []", "= []"},
      {R"([["a",[300]]])", "= [['a', [300]]]", "= [['a', [300]]]"},
      {R"([["a",[1.0]]])", "= [['a', [1.0]]]", "= [['a', [1.0]]]"},
      {R"([["a",[49],[50]]])", "= [['a', [49], [50]]]", "= [['a', [49], [50]]]"},
      {R"([[1,[49]]])", "= [[1, [49]]]", "= [[1, [49]]]"},
      {R"({"a":[49]})", "= {'a': [49]}", "= {'a': [49]}"},
      {R"([["a",[49]]] x)", "! JSONDecodeError: Extra data: line 1 column 14 (char 13)",
       "! JSONDecodeError: Extra data: line 1 column 14 (char 13)"},
      // A branch output is read like any value, its errors counted within it.
      {R"([["a",[255]]])", "! ValueError: invalid utf-8 sequence of 1 bytes from index 0", "= [['a', [255]]]"},
      {R"([["a",[49,120]]])", "! JSONDecodeError: Extra data: line 1 column 2 (char 1)",
       "= [['a', [49, 120]]]"},
      // No bytes at all (a timed-out signal wait's payload) are no value.
      {"", "= None", "= None"},
      {R"([["a",[]],["b",[49]]])", "= {'a': None, 'b': 1}", "= [['a', []], ['b', [49]]]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decoded(c.bytes, ValueForm::JoinInput), c.as_join) << c.bytes;
    EXPECT_EQ(decoded(c.bytes, ValueForm::Plain), c.as_plain) << c.bytes;
  }
}

TEST(Codec, RefusesBytesThatAreNotUtf8WithTheirPosition) {
  const std::pair<std::string_view, const char*> cases[] = {
      {"\xFF", "! ValueError: invalid utf-8 sequence of 1 bytes from index 0"},
      {"\"a\xC3", "! ValueError: incomplete utf-8 byte sequence from index 2"},
      {"\"\xE2\x82(\"", "! ValueError: invalid utf-8 sequence of 2 bytes from index 1"},
      // Text that is valid UTF-8 but no JSON.
      {" ", "! JSONDecodeError: Expecting value: line 1 column 2 (char 1)"},
  };
  for (const auto& [bytes, expected] : cases) {
    EXPECT_EQ(decoded(bytes, ValueForm::Plain), expected) << ::testing::PrintToString(bytes);
    EXPECT_EQ(decoded(bytes, ValueForm::JoinInput), expected) << ::testing::PrintToString(bytes);
  }
}

// json.dumps and json.loads replaced by functions that answer each call in
// turn from a list (an exception to raise, or None for the real function's
// answer; the last one answers every later call), noting the thread of each
// call, main or not.
constexpr char kReplacements[] = R"(
import json, threading
_real = {'dumps': json.dumps, 'loads': json.loads}
def _replace(answers):
    threads = []
    def answering(name):
        def replaced(value):
            threads.append('main' if threading.current_thread() is threading.main_thread() else 'other')
            answer = answers[min(len(threads), len(answers)) - 1]
            if answer is None:
                return _real[name](value)
            raise answer
        return replaced
    json.dumps, json.loads = answering('dumps'), answering('loads')
    return threads
def _restore():
    json.dumps, json.loads = _real['dumps'], _real['loads']
)";

// The failure of an encoding (or a decoding) with json answering from
// `answers`: "! Type: message", and " (as itself)" when it leaves the
// caller's call as itself.
std::string failure_with(const std::string& answers, bool encoding) {
  testing::exec(kReplacements);
  testing::exec("_threads = _replace(" + answers + ")");
  std::optional<PyError> failure;
  if (encoding) {
    OwnedRef value = eval("1");
    auto bytes = codec::encode_pyobject(value.get());
    if (!bytes) failure.emplace(std::move(bytes).error());
  } else {
    auto value = codec::decode_to_pyobject("1", ValueForm::Plain);
    if (!value) failure.emplace(std::move(value).error());
  }
  testing::exec("_restore()");
  if (!failure) return "= no failure";
  const bool itself = failure->passes_through();
  return "! " + raised(std::move(*failure)) + (itself ? " (as itself)" : "");
}

TEST(Codec, AFailureIsTheValuesOnlyWhenJsonGivesItAgain) {
  const std::pair<const char*, const char*> cases[] = {
      // The same every time: json's refusal, or the value's own code raising.
      {"[TypeError('no form')]", "! TypeError: no form"},
      {"[KeyError('k')]", "! KeyError: 'k'"},
      // Not given again: once only, another text, another type.
      {"[TypeError('no form'), None]", "! TypeError: no form (as itself)"},
      {"[TypeError('no form'), TypeError('no form either')]", "! TypeError: no form (as itself)"},
      {"[TypeError('no form'), ValueError('no form')]", "! TypeError: no form (as itself)"},
      {"[TypeError('no form'), KeyboardInterrupt()]", "! TypeError: no form (as itself)"},
      // Never anything but itself, however often it comes.
      {"[KeyboardInterrupt()]", "! KeyboardInterrupt:  (as itself)"},
  };
  for (const auto& [answers, expected] : cases) {
    EXPECT_EQ(failure_with(answers, true), expected) << "encoding, " << answers;
    EXPECT_EQ(failure_with(answers, false), expected) << "decoding, " << answers;
  }
}

TEST(Codec, AsksAgainOnAThreadWhereNoSignalHandlerRuns) {
  // From the main thread, where handlers run, json is asked again on
  // another; from any other thread, right there.
  EXPECT_EQ(failure_with("[TypeError('no form')]", true), "! TypeError: no form");
  EXPECT_EQ(repr_of(eval("_threads").get()), "['main', 'other']");
  std::string from_another;
  {
    PyThreadState* detached = PyEval_SaveThread();
    std::thread([&] {
      PyGILState_STATE state = PyGILState_Ensure();
      from_another = failure_with("[TypeError('no form')]", false);
      from_another += " " + repr_of(eval("_threads").get());
      PyGILState_Release(state);
    }).join();
    PyEval_RestoreThread(detached);
  }
  EXPECT_EQ(from_another, "! TypeError: no form ['other', 'other']");
}

TEST(Codec, ValuesSurviveTheRoundTrip) {
  for (const char* expression : {"{'k': [1, 2.5, None, True, 'x\\u00e9']}", "float('nan')", "-0.0", "10**30"}) {
    OwnedRef value = eval(expression);
    auto bytes = codec::encode_pyobject(value.get());
    ASSERT_TRUE(bytes) << raised(std::move(bytes).error());
    auto back = codec::decode_to_pyobject(as_text(*bytes), ValueForm::Plain);
    ASSERT_TRUE(back) << raised(std::move(back).error());
    EXPECT_EQ(repr_of(back->get()), repr_of(value.get())) << expression;
  }
}

}  // namespace
}  // namespace tamzel::py
