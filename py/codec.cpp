#include "py/codec.hpp"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "core/base/try.hpp"
#include "core/text/json_reader.hpp"
#include "core/text/utf8.hpp"
#include "py/binding/convert.hpp"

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

PyResult<OwnedRef> json_function(const char* name) {
  TAMZEL_TRY_ASSIGN(PyObject * json, json_module());
  return checked(PyObject_GetAttrString(json, name));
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

// Whether the innermost frame that `exception` went through runs code of the
// json package: where json itself raised it, rather than Python code run
// while json worked (a signal handler's frame, a replaced json function's).
bool raised_in_json(PyObject* exception) {
  OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exception));
  if (!traceback || !PyTraceBack_Check(traceback.get())) return false;
  auto* innermost = reinterpret_cast<PyTracebackObject*>(traceback.get());
  while (innermost->tb_next != nullptr) innermost = innermost->tb_next;
  OwnedRef globals = OwnedRef::steal(PyFrame_GetGlobals(innermost->tb_frame));
  PyObject* name = nullptr;
  if (!globals || PyDict_GetItemStringRef(globals.get(), "__name__", &name) <= 0) {
    PyErr_Clear();
    return false;
  }
  OwnedRef held = OwnedRef::steal(name);
  Py_ssize_t size = 0;
  const char* text = PyUnicode_Check(name) ? PyUnicode_AsUTF8AndSize(name, &size) : nullptr;
  if (text == nullptr) {
    PyErr_Clear();
    return false;
  }
  const std::string_view module(text, static_cast<std::size_t>(size));
  return module == "json" || module.starts_with("json.");
}

// What a failure of the codec's call into json tells. It is json's verdict
// on the value only when json's own code raised it as one: a TypeError (a
// value with no JSON form), a ValueError (bytes that are no JSON text, a
// circular reference, an integer too long to write) or a RecursionError
// (nesting too deep). Anything else raised while the call ran Python code (a
// signal handler's TimeoutError, a replaced json.dumps's exception, a
// failing import) says nothing about the value: it leaves the caller's call
// as itself instead of failing a task or condemning stored data that the
// next read decodes. Errors of our own (bytes that are not UTF-8) are the
// value's.
PyError judged(PyError error) {
  PyObject* exception = error.raised();
  if (exception == nullptr || error.passes_through()) return error;
  const bool about_the_value =
      (PyErr_GivenExceptionMatches(exception, PyExc_TypeError) ||
       PyErr_GivenExceptionMatches(exception, PyExc_ValueError) ||
       PyErr_GivenExceptionMatches(exception, PyExc_RecursionError)) &&
      raised_in_json(exception);
  return about_the_value ? std::move(error) : std::move(error).leave_as_itself();
}

template <class T>
PyResult<T> judged(PyResult<T> result) {
  if (result) return result;
  return Err{judged(std::move(result).error())};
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
  TAMZEL_TRY_ASSIGN(OwnedRef dumps, judged(json_function("dumps")));
  TAMZEL_TRY_ASSIGN(OwnedRef encoded, judged(checked(PyObject_CallOneArg(dumps.get(), value))));
  TAMZEL_TRY_ASSIGN(std::string text, to_text(encoded.get()));
  return to_bytes(text);
}

PyResult<OwnedRef> decode_to_pyobject(std::string_view bytes, ValueForm form) {
  if (form == ValueForm::JoinInput) {
    auto pairs = JoinInputReader(bytes).read();
    // An empty array has no branch to name and stays a list.
    if (pairs && !pairs->empty()) return judged(decode_branch_results_to_pydict(*pairs));
  }
  TAMZEL_TRY_ASSIGN(OwnedRef loads_fn, judged(json_function("loads")));
  return judged(loads(loads_fn.get(), bytes));
}

}  // namespace tamzel::py::codec
