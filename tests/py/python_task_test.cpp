// Calling one Python task body, and the error texts its callers make of a
// failure.
#include <gtest/gtest.h>

#include <string>

#include "py/engine/python_task.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using codec::ValueForm;
using testing::eval;
using testing::raised;

class PythonTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::exec(R"(
import asyncio

def boom_body(value):
    raise ValueError('boom')

class Outer:
    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError('no text')

def unprintable(value):
    raise Outer.Unprintable()

class Odd(int):
    # Looking up __await__ fails with something other than AttributeError.
    def __getattribute__(self, name):
        if name == '__await__':
            raise RuntimeError('lookup failed')
        return super().__getattribute__(name)

class NotACoroutine:
    def __await__(self):
        return iter([])

class AwaitableTuple(tuple):
    def __await__(self):
        return iter([])

async def five(value):
    return 5

async def async_boom(value):
    raise ValueError('async boom')

def interrupted(value):
    raise KeyboardInterrupt('in the body')

class Exiting(Exception):
    def __str__(self):
        raise SystemExit('in __str__')

def exiting(value):
    raise Exiting()

class Interrupting(int):
    def __getattribute__(self, name):
        if name == '__await__':
            raise KeyboardInterrupt('in the __await__ lookup')
        return super().__getattribute__(name)

class Overriding(dict):
    def __getitem__(self, key):
        return lambda value: 'from __getitem__'

registry = {
    'inc': lambda value: value + 1,
    'boom': boom_body,
    'surrogate': lambda value: (_ for _ in ()).throw(ValueError('a\udc80b')),
    'unprintable': unprintable,
    'odd': lambda value: Odd(7),
    'not_callable': 5,
    'returns_set': lambda value: {1},
    'returns_awaitable': lambda value: NotACoroutine(),
    'returns_awaitable_tuple': lambda value: AwaitableTuple((1, 2)),
    'five': five,
    'async_boom': async_boom,
    'keys': lambda value: sorted(value) if isinstance(value, dict) else 'list',
    'interrupted': interrupted,
    'exiting': exiting,
    'interrupting': lambda value: Interrupting(7),
}
overriding = Overriding(t=lambda value: 'own')
)");
  }

  // "= <output>", "! <error>", the error as the given text maker writes it,
  // or "^ <its message>" for an exception that has no text: it passes
  // through.
  static std::string call(const char* registry, std::string_view task_id, std::string_view input,
                          PyResult<std::string> (*text_of)(PyError) = engine::task_error_text,
                          ValueForm form = ValueForm::Plain) {
    OwnedRef dict = eval(registry);
    auto output = engine::execute_python_task(task_id, input, dict.get(), form);
    if (output) return "= " + std::string(as_text(*output));
    PyResult<std::string> text = text_of(std::move(output).error());
    if (!text) return "^ " + text.error().message();
    return "! " + *text;
  }
};

TEST_F(PythonTask, CallsTheBodyAndDrivesWhatItReturns) {
  const struct {
    const char* task_id;
    const char* input;
    const char* expected;
  } cases[] = {
      {"inc", "41", "= 42"},
      {"five", "null", "= 5"},  // no event loop here: asyncio.run drives it
      {"odd", "null", "= 7"},   // a failing __await__ lookup means "not awaitable"
  };
  for (const auto& c : cases) EXPECT_EQ(call("registry", c.task_id, c.input), c.expected) << c.task_id;
}

TEST_F(PythonTask, FailuresAreThePythonExceptionsThatStoppedTheCall) {
  const struct {
    const char* task_id;
    const char* input;
    const char* expected;
  } cases[] = {
      {"missing", "1", "! KeyError: \"Task 'missing' not found\""},
      {"inc", "\xFF", "! ValueError: invalid utf-8 sequence of 1 bytes from index 0"},
      {"not_callable", "1", "! TypeError: 'int' object is not callable"},
      {"returns_set", "1", "! TypeError: Object of type set is not JSON serializable"},
      {"async_boom", "1", "! ValueError: async boom"},
      {"boom", "1", "! ValueError: boom"},
      {"unprintable", "1", "! Outer.Unprintable: <exception str() failed>"},
      {"surrogate", "1", "! ValueError: a\xEF\xBF\xBD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("registry", c.task_id, c.input), c.expected) << c.task_id;
  // An awaitable that is not a coroutine reaches asyncio.run whole, a tuple
  // included, and fails with what asyncio.run raises for it.
  for (const char* task_id : {"returns_awaitable", "returns_awaitable_tuple"}) {
    const std::string not_a_coroutine = call("registry", task_id, "1");
    EXPECT_EQ(not_a_coroutine.rfind("! ValueError: a coroutine was expected, got ", 0), 0u) << not_a_coroutine;
  }
}

// Not the task's failure, also when it is raised while the failure is
// described or in a lookup whose failure would otherwise count as "no".
TEST_F(PythonTask, AnExceptionThatIsNotAnExceptionHasNoText) {
  const struct {
    const char* task_id;
    const char* expected;
  } cases[] = {
      {"interrupted", "^ in the body"},
      {"exiting", "^ in __str__"},
      {"interrupting", "^ in the __await__ lookup"},
  };
  for (const auto& c : cases) {
    for (auto text_of : {engine::task_error_text, engine::task_error_text_with_traceback}) {
      EXPECT_EQ(call("registry", c.task_id, "1", text_of), c.expected) << c.task_id;
    }
  }
}

TEST_F(PythonTask, UsesTheDictsOwnLookup) {
  EXPECT_EQ(call("overriding", "t", "1"), "= \"own\"");
}

TEST_F(PythonTask, ReadsBranchResultsOnlyForAJoinInput) {
  const char* join_input = R"([["b",[49]],["a",[50]]])";
  EXPECT_EQ(call("registry", "keys", join_input, engine::task_error_text, ValueForm::JoinInput),
            "= [\"a\", \"b\"]");
  EXPECT_EQ(call("registry", "keys", join_input, engine::task_error_text, ValueForm::Plain), "= \"list\"");
}

TEST_F(PythonTask, TheInProcessTextAddsTheTracebackWhenThereIsOne) {
  const std::string text = call("registry", "boom", "1", engine::task_error_text_with_traceback);
  const std::string head = "! ValueError: boom\n\nTraceback (most recent call last):\n";
  ASSERT_EQ(text.rfind(head, 0), 0u) << text;
  EXPECT_NE(text.find(", in boom_body\n"), std::string::npos) << text;
  // The traceback lists frames only; the exception line is the head's.
  EXPECT_EQ(text.find("ValueError", head.size()), std::string::npos) << text;

  // The system's own KeyError was never raised through Python code.
  EXPECT_EQ(call("registry", "missing", "1", engine::task_error_text_with_traceback),
            "! KeyError: \"Task 'missing' not found\"");
}

}  // namespace
}  // namespace tamzel::py
