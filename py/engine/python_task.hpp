#pragma once
// Calling one Python task body: the one path by which every way of running a
// workflow (in process, durable, worker) reaches Python code. The caller
// holds the interpreter lock, installs the task context and decides what a
// failure becomes; the helpers below give it the task error texts.
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "py/binding/py_error.hpp"
#include "py/codec.hpp"
#include "py/flow/workflow.hpp"

namespace tamzel::py::engine {

// Log target of task invocation and the in-process engine.
inline constexpr const char* kLogTarget = "_tamzel::engine";

// How the input of `task_id` in `def` is to be read: a fork's join task gets
// the branch results, every other task plain data.
codec::ValueForm input_form_of(const WorkflowDef& def, std::string_view task_id);

// Finds `task_id` in `registry` (a dict of task id to callable; the dict's own
// lookup, so a subclass's __getitem__ is not consulted), decodes `input`,
// calls the body with it, drives an awaitable result to completion and
// encodes the value. An awaitable runs under asyncio.run on this thread, or,
// when an event loop already runs here, on a new thread with a loop of its
// own. Every failure is the Python exception that stopped the call; a missing
// entry is KeyError("Task '<id>' not found").
PyResult<Bytes> execute_python_task(std::string_view task_id, std::string_view input, PyObject* registry,
                                    codec::ValueForm input_form);

// The three steps of execute_python_task, for a caller that reports an
// input that does not decode in its own terms: the registry entry of
// `task_id`; the input decoded as the body reads it (logging the call); the
// call of the found body with that argument through to the encoded value.
PyResult<OwnedRef> find_task_body(std::string_view task_id, PyObject* registry);
PyResult<OwnedRef> decode_task_input(std::string_view task_id, std::string_view input, codec::ValueForm input_form);
PyResult<Bytes> call_task_body(std::string_view task_id, PyObject* body, PyObject* argument);

// The task error text of a failed call: the exception type's qualified name,
// ": " and the exception's str() ("<exception str() failed>" when str()
// raises), characters that UTF-8 cannot hold shown as U+FFFD. An exception
// that passes through (PyError::passes_through: the user wants out) has no
// text and is the error: it stops the whole run instead of failing the task,
// and the run's caller raises it as it is. So is one that passes through
// while the text is made (a Ctrl-C landing in an exception's __str__).
PyResult<std::string> task_error_text(PyError error);

// The same text followed by two line feeds and the printed traceback, when
// the exception has one; for the in-process engine, whose caller sits right
// there and wants to see where the body failed.
PyResult<std::string> task_error_text_with_traceback(PyError error);

}  // namespace tamzel::py::engine
