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
  TAMZEL_TRY_ASSIGN(OwnedRef dumps, json_function("dumps"));
  TAMZEL_TRY_ASSIGN(OwnedRef encoded, checked(PyObject_CallOneArg(dumps.get(), value)));
  TAMZEL_TRY_ASSIGN(std::string text, to_text(encoded.get()));
  return to_bytes(text);
}

PyResult<OwnedRef> decode_to_pyobject(std::string_view bytes, ValueForm form) {
  if (form == ValueForm::JoinInput) {
    auto pairs = JoinInputReader(bytes).read();
    // An empty array has no branch to name and stays a list.
    if (pairs && !pairs->empty()) return decode_branch_results_to_pydict(*pairs);
  }
  TAMZEL_TRY_ASSIGN(OwnedRef loads_fn, json_function("loads"));
  return loads(loads_fn.get(), bytes);
}

}  // namespace tamzel::py::codec
