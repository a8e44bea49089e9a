#pragma once
// The value codec: at the Python boundary a task value (a workflow's input, a
// task's input or output, a final output, a signal payload, a stored result)
// is the UTF-8 text that the interpreter's own `json` module writes, so a
// value survives the trip exactly as json.dumps and json.loads carry it.
//
// A fork's join task is the one reader that gets something else: the engine
// hands it the branch results as a list of [branch name, output bytes] pairs,
// which becomes a dict from branch name to decoded output. Only a caller that
// knows it holds a join input asks for that reading; any other value of the
// same shape is ordinary data and comes back as the list it is.
//
// Both operations need the interpreter lock and keep no state but the json
// module, imported once (see json_module). Their failures are the
// interpreter's own exceptions or the ValueError of bytes that are not UTF-8.
// Only json's verdict on the value and that ValueError say the value is bad:
// a failure that json gives again, the same, when asked once more where no
// signal handler can run (its own refusal, or the value's own code raising,
// every time). Any other exception raised while they run Python code (a
// signal handler's, of whatever type and however the handler is made, a
// replaced json function's that does not repeat) is marked to leave the
// caller's call as itself (PyError::passes_through). Asking again happens
// only after a failure, and runs the value's own code (if any) once more.
#include <string_view>

#include "core/base/bytes.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py::codec {

enum class ValueForm {
  Plain,      // one JSON text
  JoinInput,  // a fork's branch results, falling back to Plain when the bytes are not in that form
};

// The interpreter's json module, borrowed: imported at the first call and
// kept for the process, so that calls made as the interpreter finalizes,
// when nothing can be imported, still have it.
PyResult<PyObject*> json_module();

// Lets go of the json module kept above; attached. Only for a program that
// embeds the interpreter and ends it itself (Py_FinalizeEx), just before it
// does: a module still held then outlives the interpreter's end, and what it
// holds is reported as leaked. A later json_module() imports it again.
void release_json_module();

// json.dumps(value) with no options, as UTF-8 bytes.
PyResult<Bytes> encode_pyobject(PyObject* value);

// json.loads of the bytes, and None for no bytes at all (the empty payload
// of a signal wait that timed out); under ValueForm::JoinInput, bytes in the join-input
// form with at least one pair become a dict of branch name to the branch's
// decoded output (a repeated name keeps its first position and its last value).
PyResult<OwnedRef> decode_to_pyobject(std::string_view bytes, ValueForm form);

}  // namespace tamzel::py::codec
