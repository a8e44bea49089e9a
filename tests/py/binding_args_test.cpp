// The argument binder, the conversions and the error boundary, against an
// embedded interpreter.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "py/binding/args.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/exceptions.hpp"
#include "tests/py/embedded_python.hpp"

namespace tamzel::py {
namespace {

using testing::eval;
using testing::raised;
using testing::take_exception;

// f(url, limit=None, *, tag=None, mode) with url and mode required.
constexpr Param kParams[] = {
    {"url", true},
    {"limit"},
    {"tag", false, ParamKind::KeywordOnly},
    {"mode", true, ParamKind::KeywordOnly},
};
// The signature's name "f" is what the TypeError texts below begin with.
constexpr Signature kSignature{"f", kParams};

// A call given as Python source, e.g. `("u", mode=1)`, turned into both
// calling conventions.
struct Call {
  OwnedRef args;    // tuple
  OwnedRef kwargs;  // dict
};

// Defining _capture and evaluating the call text lets the interpreter itself parse the arguments
// into the tuple of positionals and the dict of keywords.
Call make_call(const std::string& arguments) {
  testing::exec("def _capture(*a, **k):\n    return a, k\n");
  OwnedRef pair = eval("_capture" + arguments);
  return Call{OwnedRef::borrow(PyTuple_GET_ITEM(pair.get(), 0)), OwnedRef::borrow(PyTuple_GET_ITEM(pair.get(), 1))};
}

// The bound parameters as "name=repr" texts, or the error text.
std::string describe(PyResult<BoundArgs> bound) {
  // A failed bind yields only the error text, so each case compares a single string whatever the
  // outcome.
  if (!bound) return raised(std::move(bound).error());
  std::string text;
  // Parameters are listed in signature order and only when present, so the order of keywords in
  // the call does not show. Each entry ends with a space.
  for (std::size_t i = 0; i < kSignature.params.size(); ++i) {
    if (!bound->present(i)) continue;
    OwnedRef repr = OwnedRef::steal(PyObject_Repr(bound->raw(i)));
    text += std::string(kSignature.params[i].name) + "=" + PyUnicode_AsUTF8(repr.get()) + " ";
  }
  return text;
}

// Builds the vectorcall shape: one array holding the positionals followed by the keyword values,
// plus a tuple naming those keywords in the same order.
std::string bind_fast(const Call& call) {
  std::vector<PyObject*> values;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(call.args.get()); ++i) values.push_back(PyTuple_GET_ITEM(call.args.get(), i));
  OwnedRef names = OwnedRef::steal(PyTuple_New(PyDict_GET_SIZE(call.kwargs.get())));
  Py_ssize_t pos = 0;
  Py_ssize_t k = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(call.kwargs.get(), &pos, &key, &value)) {
    // PyTuple_SET_ITEM takes over a reference, so the key is given a new one and the dict keeps
    // its own.
    PyTuple_SET_ITEM(names.get(), k++, Py_NewRef(key));
    values.push_back(value);
  }
  // The keyword-name tuple is passed as null when there are no keywords, as vectorcall expects.
  // The values are borrowed from the call's tuple and dict, which outlive the bind.
  const FastArgs fast{values.data(), PyTuple_GET_SIZE(call.args.get()), k > 0 ? names.get() : nullptr};
  return describe(bind(kSignature, fast));
}

std::string bind_tuple(const Call& call) {
  return describe(bind(kSignature, TupleArgs{call.args.get(), call.kwargs.get()}));
}

// Every case must give the same text through both conventions. limit=None counts as present and is
// printed, unlike a limit that was never passed.
TEST(ArgumentBinder, AssignsAndRefusesAlikeInBothCallingConventions) {
  struct Case {
    const char* call;
    const char* expected;
  };
  const Case cases[] = {
      {"('u', mode=1)", "url='u' mode=1 "},
      {"('u', 5, tag='t', mode=1)", "url='u' limit=5 tag='t' mode=1 "},
      {"(mode=1, url='u', limit=None)", "url='u' limit=None mode=1 "},
      {"('u', 5, 6, mode=1)", "TypeError: f() takes 2 positional arguments but 3 were given"},
      {"('u', url='v', mode=1)", "TypeError: f() got multiple values for argument 'url'"},
      {"('u', mode=1, colour=2)", "TypeError: f() got an unexpected keyword argument 'colour'"},
      {"(mode=1)", "TypeError: f() missing 1 required positional argument: 'url'"},
      {"('u',)", "TypeError: f() missing 1 required keyword-only argument: 'mode'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const Call call = make_call(c.call);
    EXPECT_EQ(bind_fast(call), c.expected);
    EXPECT_EQ(bind_tuple(call), c.expected);
  }
}

TEST(ArgumentBinder, NamesTheParameterOnlyForTypeErrors) {
  const Call call = make_call("(1.5, -1, mode='x')");
  auto bound = bind(kSignature, TupleArgs{call.args.get(), call.kwargs.get()});
  ASSERT_TRUE(bound);
  // Only TypeErrors get the "argument 'name': " prefix. The overflow from -1 to an unsigned 32-bit
  // value keeps the interpreter's own text, and a float is not turned into text.
  EXPECT_EQ(raised(bound->read(0, to_text).error()), "TypeError: argument 'url': 'float' object cannot be converted to 'str'");
  EXPECT_EQ(raised(bound->read(1, to_u32).error()), "OverflowError: out of range integral type conversion attempted");
  EXPECT_EQ(raised(bound->read(3, to_u32).error()),
            "TypeError: argument 'mode': 'str' object cannot be interpreted as an integer");
  // tag, at index 2, was not passed, so read_or returns the fallback instead of an error.
  auto tag = bound->read_or(2, to_text, std::string("fallback"));
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, "fallback");
}

TEST(Conversions, NestedSequencesOfPairs) {
  // Accepts lists and tuples of exact two-element tuples. A string is refused even though it is a
  // sequence, and dicts, generators, inner lists and other lengths fail with the texts below.
  const auto chains = sequence_of(pair_of(to_text, to_u32));
  struct Case {
    const char* value;
    const char* expected;
  };
  const Case cases[] = {
      {"[('a', 1), ('b', 2)]", "a=1 b=2 "},
      {"(('a', 1),)", "a=1 "},
      {"[]", ""},
      {"'ab'", "TypeError: Can't extract `str` to `Vec`"},
      {"{'a': 1}", "TypeError: 'dict' object cannot be converted to 'Sequence'"},
      {"(x for x in [('a', 1)])", "TypeError: 'generator' object cannot be converted to 'Sequence'"},
      {"[['a', 1]]", "TypeError: 'list' object cannot be converted to 'tuple'"},
      {"[('a', 1, 2)]", "TypeError: expected tuple of length 2, but got tuple of length 3"},
      {"[('a', -1)]", "OverflowError: out of range integral type conversion attempted"},
      {"[(1, 1)]", "TypeError: 'int' object cannot be converted to 'str'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    OwnedRef value = eval(c.value);
    auto result = chains(value.get());
    std::string text;
    if (!result) {
      text = raised(std::move(result).error());
    } else {
      for (const auto& [name, number] : *result) text += name + "=" + std::to_string(number) + " ";
    }
    EXPECT_EQ(text, c.expected);
  }
}

TEST(Conversions, TupleSubclassesAndUserSequencesAreAccepted) {
  // The namedtuple is a tuple subclass, and Seq has only __len__ and a __getitem__ that ends with
  // IndexError, yet both are accepted.
  testing::exec(
      "import collections\n"
      "Pair = collections.namedtuple('Pair', 'key value')\n"
      "class Seq:\n"
      "    def __len__(self): return 2\n"
      "    def __getitem__(self, i):\n"
      "        if i >= 2: raise IndexError\n"
      "        return Pair('k%d' % i, i)\n");
  OwnedRef value = eval("Seq()");
  auto result = sequence_of(pair_of(to_text, to_u32))(value.get());
  ASSERT_TRUE(result) << raised(std::move(result).error());
  ASSERT_EQ(result->size(), 2u);
  EXPECT_EQ((*result)[1].first, "k1");
}

TEST(Conversions, DictsAndOptionals) {
  OwnedRef ordered = eval("__import__('collections').OrderedDict(a=1)");
  auto dict = to_dict(ordered.get());
  ASSERT_TRUE(dict);
  // The dict subclass is accepted, and the very same object is returned rather than a copy.
  EXPECT_EQ(dict->get(), ordered.get());
  OwnedRef list = eval("[('a', 1)]");
  EXPECT_EQ(raised(to_dict(list.get()).error()), "TypeError: 'list' object cannot be converted to 'dict'");

  // None becomes an empty optional. Any other value must still pass the inner conversion, so an
  // int is an error, not an empty result.
  auto absent = optional_of(to_text)(Py_None);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  OwnedRef number = eval("3");
  EXPECT_EQ(raised(optional_of(to_text)(number.get()).error()), "TypeError: 'int' object cannot be converted to 'str'");
}

TEST(Conversions, IntegersOutsideSixtyFourBitsKeepTheInterpretersMessage) {
  OwnedRef huge = eval("2**64");
  // For a value past 64 bits the reported limit is the C long one, not the byte one; 255, the top
  // of the byte range, is still taken.
  EXPECT_EQ(raised(to_u8(huge.get()).error()), "OverflowError: Python int too large to convert to C long");
  OwnedRef top = eval("255");
  auto byte = to_u8(top.get());
  ASSERT_TRUE(byte);
  EXPECT_EQ(*byte, 255);
}

TEST(ErrorValues, DeferredErrorsBecomeExceptionsWithOneArgument) {
  // The deferred error raises nothing until restore makes it the pending exception, which
  // PyErr_GetRaisedException then takes.
  std::move(module_error(ExcKind::TaskError, "ValueError: boom")).restore();
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
  ASSERT_TRUE(exc);
  auto task_error = exception_type(ExcKind::TaskError);
  ASSERT_TRUE(task_error);
  // The instance is exactly the module's TaskError type, with the whole text, prefix included, as
  // its one argument.
  EXPECT_TRUE(Py_IS_TYPE(exc.get(), reinterpret_cast<PyTypeObject*>(*task_error)));
  OwnedRef args = OwnedRef::steal(PyObject_GetAttrString(exc.get(), "args"));
  ASSERT_EQ(PyTuple_GET_SIZE(args.get()), 1);
  EXPECT_STREQ(PyUnicode_AsUTF8(PyTuple_GET_ITEM(args.get(), 0)), "ValueError: boom");
}

TEST(ErrorValues, FetchedErrorsKeepTheirObjectAndMatchTheirBases) {
  PyErr_SetString(PyExc_KeyError, "k");
  // fetch takes the pending exception and clears it. matches checks by subclass, so a KeyError
  // matches LookupError. Its message is str() of the exception, which quotes the key.
  PyError fetched = PyError::fetch();
  EXPECT_EQ(PyErr_Occurred(), nullptr);  // nothing stays pending
  EXPECT_TRUE(fetched.matches(PyExc_LookupError));
  EXPECT_FALSE(fetched.matches(PyExc_TypeError));
  EXPECT_EQ(fetched.message(), "'k'");

  auto workflow_error = exception_type(ExcKind::WorkflowError);
  ASSERT_TRUE(workflow_error);
  PyError deferred = module_error(ExcKind::BackendError, "Snapshot not found: x");
  // A BackendError matches both the module's WorkflowError and the built-in RuntimeError, and
  // building it raises nothing.
  EXPECT_TRUE(deferred.matches(*workflow_error));
  EXPECT_TRUE(deferred.matches(PyExc_RuntimeError));
  EXPECT_EQ(PyErr_Occurred(), nullptr);
}

PyResult<OwnedRef> throws_runtime_error(PyObject*) { throw std::runtime_error("boom"); }
PyResult<OwnedRef> throws_bad_alloc(PyObject*) { throw std::bad_alloc(); }
PyResult<OwnedRef> throws_int(PyObject*) { throw 7; }
PyResult<OwnedRef> returns_error(PyObject*) { return Err{PyError::value_error("bad value")}; }
PyResult<OwnedRef> returns_value(PyObject*) { return text_to_py("fine"); }
PyResult<void> setter_body(PyObject*, PyObject*) { throw std::logic_error("setter failed"); }

// The noargs wrapper returns null with a pending Python exception for each failure. A
// std::exception becomes SystemError with its what() text, bad_alloc becomes MemoryError with no
// message, any other thrown value gets a fixed text, and an Err result is raised as it is.
TEST(EntryPoints, NoCppExceptionCrossesTheBoundary) {
  struct Case {
    PyObject* (*entry)(PyObject*, PyObject*);
    const char* expected;
  };
  const Case cases[] = {
      {entry::noargs<throws_runtime_error>, "SystemError: internal error: boom"},
      {entry::noargs<throws_bad_alloc>, "MemoryError: "},
      {entry::noargs<throws_int>, "SystemError: internal error: unknown C++ exception"},
      {entry::noargs<returns_error>, "ValueError: bad value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.entry(Py_None, nullptr), nullptr);
    EXPECT_EQ(take_exception(), c.expected);
  }
  // On success the wrapper hands back the new reference the body returned.
  OwnedRef ok = OwnedRef::steal(entry::noargs<returns_value>(Py_None, nullptr));
  ASSERT_TRUE(ok);
  EXPECT_STREQ(PyUnicode_AsUTF8(ok.get()), "fine");

  EXPECT_EQ((entry::setter<setter_body>(Py_None, Py_None, nullptr)), -1);
  EXPECT_EQ(take_exception(), "SystemError: internal error: setter failed");
  // A null value means deletion, which the setter wrapper refuses with AttributeError rather than
  // with the body's error. Both failures return -1.
  EXPECT_EQ((entry::setter<setter_body>(Py_None, nullptr, nullptr)), -1);
  EXPECT_EQ(take_exception(), "AttributeError: property has no deleter");
}

}  // namespace
}  // namespace tamzel::py
