#include "py/codec.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/base/try.hpp"
#include "core/text/json_reader.hpp"
#include "core/text/utf8.hpp"
#include "py/binding/convert.hpp"
#include "py/binding/no_signal_handler.hpp"

namespace tamzel::py::codec {

namespace {

using text::JsonKind;
using text::JsonReader;

struct BranchOutput {
  std::string name;
  std::string bytes;
};

// Reads the join-input form: a JSON array of [name, output] pairs, the name a
// string and the output either an array of byte values or a string whose
// characters are the bytes. Any token that does not fit ends the attempt.
class JoinInputReader {
 public:
  explicit JoinInputReader(std::string_view text) : reader_(text) {}

  std::optional<std::vector<BranchOutput>> read() {
    if (!next_is(JsonKind::Array) || !reader_.begin_array().ok()) return std::nullopt;
    std::vector<BranchOutput> pairs;
    while (true) {
      auto more = reader_.next_element();
      if (!more) return std::nullopt;
      if (!*more) break;
      auto pair = read_pair();
      if (!pair) return std::nullopt;
      pairs.push_back(std::move(*pair));
    }
    if (!reader_.finish().ok()) return std::nullopt;
    return pairs;
  }

 private:
  bool next_is(JsonKind kind) {
    auto found = reader_.peek();
    return found.ok() && *found == kind;
  }

  // Moves to the next element of the open array; false when there is none.
  bool element() {
    auto more = reader_.next_element();
    return more.ok() && *more;
  }

  std::optional<BranchOutput> read_pair() {
    if (!next_is(JsonKind::Array) || !reader_.begin_array().ok()) return std::nullopt;
    if (!element() || !next_is(JsonKind::String)) return std::nullopt;
    auto name = reader_.read_string();
    if (!name) return std::nullopt;
    if (!element()) return std::nullopt;
    auto bytes = read_output();
    if (!bytes) return std::nullopt;
    // Exactly two elements.
    auto more = reader_.next_element();
    if (!more.ok() || *more) return std::nullopt;
    return BranchOutput{std::move(*name).take(), std::move(*bytes)};
  }

  std::optional<std::string> read_output() {
    auto kind = reader_.peek();
    if (!kind) return std::nullopt;
    if (*kind == JsonKind::String) {
      auto text = reader_.read_string();
      if (!text) return std::nullopt;
      return std::move(*text).take();
    }
    if (*kind != JsonKind::Array || !reader_.begin_array().ok()) return std::nullopt;
    std::string bytes;
    while (true) {
      auto more = reader_.next_element();
      if (!more) return std::nullopt;
      if (!*more) return bytes;
      if (!next_is(JsonKind::Number)) return std::nullopt;
      auto number = reader_.read_number();
      if (!number || number->type != text::JsonNumber::Type::Unsigned || number->u > 255) return std::nullopt;
      bytes.push_back(static_cast<char>(number->u));
    }
  }

  JsonReader reader_;
};

PyError utf8_value_error(const text::Utf8Error& error) {
  if (error.error_len) {
    return PyError::value_error("invalid utf-8 sequence of " + std::to_string(*error.error_len) +
                                " bytes from index " + std::to_string(error.valid_up_to));
  }
  return PyError::value_error("incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to));
}

// The bytes as a str; bytes that are not UTF-8 are refused with the position
// of the first bad sequence.
PyResult<OwnedRef> utf8_text(std::string_view bytes) {
  if (auto error = text::utf8_error(bytes)) return Err{utf8_value_error(*error)};
  return text_to_py(bytes);
}

// json.<name> as the module has it now. A failed lookup (or import) says
// nothing about any value: it leaves the caller's call as itself.
PyResult<OwnedRef> json_function(const char* name) {
  PyResult<OwnedRef> function = [name]() -> PyResult<OwnedRef> {
    TAMZEL_TRY_ASSIGN(PyObject * json, json_module());
    return checked(PyObject_GetAttrString(json, name));
  }();
  if (!function) return Err{std::move(function).error().leave_as_itself()};
  return function;
}

// No bytes at all are no value: a signal wait that timed out hands on an
// empty payload, which every engine gives the next task as None.
PyResult<OwnedRef> loads(PyObject* loads_fn, std::string_view bytes) {
  if (bytes.empty()) return OwnedRef::none();
  TAMZEL_TRY_ASSIGN(OwnedRef text, utf8_text(bytes));
  return checked(PyObject_CallOneArg(loads_fn, text.get()));
}

PyResult<OwnedRef> decode_branch_results_to_pydict(const std::vector<BranchOutput>& pairs) {
  TAMZEL_TRY_ASSIGN(OwnedRef loads_fn, json_function("loads"));
  TAMZEL_TRY_ASSIGN(OwnedRef dict, checked(PyDict_New()));
  for (const BranchOutput& pair : pairs) {
    TAMZEL_TRY_ASSIGN(OwnedRef value, loads(loads_fn.get(), pair.bytes));
    TAMZEL_TRY_ASSIGN(OwnedRef name, text_to_py(pair.name));
    TAMZEL_TRY(checked_status(PyDict_SetItem(dict.get(), name.get(), value.get())));
  }
  return dict;
}

// The str json.dumps writes for the value.
PyResult<OwnedRef> dumps(PyObject* value) {
  TAMZEL_TRY_ASSIGN(OwnedRef dumps_fn, json_function("dumps"));
  return checked(PyObject_CallOneArg(dumps_fn.get(), value));
}

// The value the bytes hold, read as `form` says.
PyResult<OwnedRef> read_value(std::string_view bytes, ValueForm form) {
  if (form == ValueForm::JoinInput) {
    auto pairs = JoinInputReader(bytes).read();
    // An empty array has no branch to name and stays a list.
    if (pairs && !pairs->empty()) return decode_branch_results_to_pydict(*pairs);
  }
  TAMZEL_TRY_ASSIGN(OwnedRef loads_fn, json_function("loads"));
  return loads(loads_fn.get(), bytes);
}

// Whether `again`, the failure of the same question asked once more, gives
// `first`'s verdict: an exception of the very same type with the same text.
// A text that cannot be made (a __str__ that raises) makes them differ.
bool same_verdict(PyObject* first, const PyError& again) {
  PyObject* second = again.raised();
  if (second == nullptr || Py_TYPE(second) != Py_TYPE(first)) return false;
  OwnedRef first_text = OwnedRef::steal(PyObject_Str(first));
  OwnedRef second_text = first_text ? OwnedRef::steal(PyObject_Str(second)) : OwnedRef();
  const bool same = second_text && PyUnicode_Compare(first_text.get(), second_text.get()) == 0;
  if (PyErr_Occurred()) PyErr_Clear();
  return same;
}

// What a failed encoding or decoding tells: json's verdict on the value, or
// an exception that leaves the caller's call as itself. A signal handler
// may run between any two steps of Python code on the main thread, and its
// exception then comes out of whatever json was doing, of whatever type
// (one raised before the handler's own code even starts, by a handler of
// the wrong arity or a C callable, looks raised by json's own frame). So
// the failure is the value's only when the same question, asked again on a
// thread where no handler can run (see no_signal_handler.hpp), fails the
// same way: json's refusal (a TypeError, a ValueError, a RecursionError) or
// the value's own code raising (a __float__, a dict subclass's items())
// comes back every time, while a handler's exception, a replaced json
// function raising once, and anything else that does not repeat leave as
// themselves, so nothing is recorded and stored data is not condemned. A
// handler that runs while the question is asked again (on the main thread,
// pending since the failure or arriving meanwhile) has its exception leave
// as itself instead. Errors of our own (bytes that are not UTF-8) ran no
// Python code and are the value's. `again` asks the question anew; it owns
// what it asks about, as another thread may ask it.
template <class AskAgain>
PyError judged(PyError first, AskAgain again) {
  PyObject* exception = first.raised();
  if (exception == nullptr || first.passes_through()) return first;
  if (PyErr_CheckSignals() < 0) return PyError::fetch().leave_as_itself();
  PyResult<std::optional<bool>> repeated =
      ask_where_no_signal_handler_runs([again = std::move(again), first = OwnedRef::borrow(exception)] {
        PyResult<OwnedRef> answer = again();
        return !answer && same_verdict(first.get(), answer.error());
      });
  if (!repeated) return std::move(repeated).error().leave_as_itself();
  if (PyErr_CheckSignals() < 0) return PyError::fetch().leave_as_itself();
  // No answer at all (the interpreter ending) confirms nothing.
  if (repeated->value_or(false)) return first;
  return std::move(first).leave_as_itself();
}

// The json module once imported; see json_module.
std::atomic<PyObject*> kept_json{nullptr};

}  // namespace

// Kept for the process once imported (the module never gives it back, like
// its types; release_json_module is for a program that ends the interpreter
// itself): a call made as the interpreter finalizes, from a __del__ at exit,
// can import nothing, while a module still held stays whole until after the
// main module's objects are gone. Its functions are still looked up at each
// call, so a json.dumps replaced at run time is the one used.
PyResult<PyObject*> json_module() {
  if (PyObject* json = kept_json.load(std::memory_order_acquire)) return json;
  TAMZEL_TRY_ASSIGN(OwnedRef imported, checked(PyImport_ImportModule("json")));
  PyObject* expected = nullptr;
  if (kept_json.compare_exchange_strong(expected, imported.get(), std::memory_order_acq_rel)) return imported.release();
  return expected;  // another thread kept its own first; ours goes back
}

void release_json_module() { Py_XDECREF(kept_json.exchange(nullptr, std::memory_order_acq_rel)); }

PyResult<Bytes> encode_pyobject(PyObject* value) {
  PyResult<OwnedRef> encoded = dumps(value);
  if (!encoded) {
    return Err{judged(std::move(encoded).error(), [value = OwnedRef::borrow(value)] { return dumps(value.get()); })};
  }
  TAMZEL_TRY_ASSIGN(std::string text, to_text(encoded->get()));
  return to_bytes(text);
}

PyResult<OwnedRef> decode_to_pyobject(std::string_view bytes, ValueForm form) {
  PyResult<OwnedRef> value = read_value(bytes, form);
  if (value) return value;
  return Err{judged(std::move(value).error(), [bytes = std::string(bytes), form] { return read_value(bytes, form); })};
}

}  // namespace tamzel::py::codec
