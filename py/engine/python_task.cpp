#include "py/engine/python_task.hpp"

#include "core/base/try.hpp"
#include "core/log/log.hpp"
#include "core/text/utf8.hpp"
#include "py/binding/convert.hpp"

namespace tamzel::py::engine {

namespace {

using tamzel::log::Level;

// Runs a coroutine to completion on a thread of its own with a new event
// loop, for a body that returns one while a loop already runs on the calling
// thread (that loop cannot be re-entered). Defined in __main__ afresh on every
// such call, replacing whatever went by that name.
constexpr char kRunCoroSource[] = R"(
def _run_coro_in_thread(coro):
    import asyncio, threading
    result = [None]
    exc = [None]
    def target():
        loop = asyncio.new_event_loop()
        try:
            result[0] = loop.run_until_complete(coro)
        except BaseException as e:
            exc[0] = e
        finally:
            loop.close()
    t = threading.Thread(target=target)
    t.start()
    t.join()
    if exc[0] is not None:
        raise exc[0]
    return result[0]
)";
static_assert(sizeof(kRunCoroSource) - 1 == 460);

PyObject* key_error_type() { return PyExc_KeyError; }

PyResult<OwnedRef> run_in_background_thread(PyObject* awaitable) {
  TAMZEL_TRY_ASSIGN(OwnedRef main_module, checked(PyImport_AddModuleRef("__main__")));
  PyObject* globals = PyModule_GetDict(main_module.get());
  TAMZEL_TRY_ASSIGN(bool has_builtins, checked_flag(PyDict_ContainsString(globals, "__builtins__")));
  if (!has_builtins) {
    TAMZEL_TRY(checked_status(PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins())));
  }
  TAMZEL_TRY_ASSIGN(OwnedRef code, checked(Py_CompileString(kRunCoroSource, "<string>", Py_file_input)));
  TAMZEL_TRY_ASSIGN(OwnedRef defined, checked(PyEval_EvalCode(code.get(), globals, globals)));
  TAMZEL_TRY_ASSIGN(OwnedRef name, text_to_py("_run_coro_in_thread"));
  TAMZEL_TRY_ASSIGN(OwnedRef runner, checked(PyObject_GetItem(globals, name.get())));
  return checked(PyObject_CallOneArg(runner.get(), awaitable));
}

// Drives a value with __await__ to completion on this thread when no event
// loop runs here, else on a thread of its own.
PyResult<OwnedRef> await_result(std::string_view task_id, PyObject* awaitable) {
  TZ_EVENT(Level::Debug, kLogTarget, "task returned coroutine, awaiting synchronously", {"task_id", task_id});
  TAMZEL_TRY_ASSIGN(OwnedRef asyncio, checked(PyImport_ImportModule("asyncio")));
  OwnedRef loop = OwnedRef::steal(PyObject_CallMethod(asyncio.get(), "get_running_loop", nullptr));
  if (!loop) {
    // Normally "no running event loop"; whatever it was, nothing runs here.
    TAMZEL_TRY(drop_failure());
    // Called with the awaitable as its one argument: a format-built call
    // would spread an awaitable that is also a tuple into several arguments.
    TAMZEL_TRY_ASSIGN(OwnedRef run, checked(PyObject_GetAttrString(asyncio.get(), "run")));
    return checked(PyObject_CallOneArg(run.get(), awaitable));
  }
  TZ_EVENT(Level::Trace, kLogTarget, "event loop already running, using background thread", {"task_id", task_id});
  return run_in_background_thread(awaitable);
}

// The exception object an error value stands for, made if it is still to be
// made.
OwnedRef exception_of(PyError error) {
  std::move(error).restore();
  OwnedRef exc = OwnedRef::steal(PyErr_GetRaisedException());
  if (!exc) exc = OwnedRef::borrow(Py_None);
  return exc;
}

// UTF-8 of a str, each lone surrogate (which UTF-8 cannot hold) as U+FFFD.
std::string lossy_utf8(PyObject* str) {
  Py_ssize_t size = 0;
  if (const char* data = PyUnicode_AsUTF8AndSize(str, &size)) return std::string(data, static_cast<std::size_t>(size));
  PyErr_Clear();
  std::string out;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(str);
  for (Py_ssize_t i = 0; i < length; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(str, i);
    text::append_utf8(out, c >= 0xD800 && c <= 0xDFFF ? 0xFFFD : c);
  }
  return out;
}

// A NUL in a message would end it early in C strings and cannot be stored in
// a PostgreSQL text at all (the failed state would never be saved), so it is
// written as Python writes it in a repr.
std::string without_nul(std::string text) {
  for (std::size_t at = text.find('\0'); at != std::string::npos; at = text.find('\0', at + 4)) {
    text.replace(at, 1, "\\x00");
  }
  return text;
}

PyResult<std::string> display_text(PyObject* exc) {
  std::string text;
  if (OwnedRef qualname = OwnedRef::steal(PyType_GetQualName(Py_TYPE(exc)))) {
    text = without_nul(lossy_utf8(qualname.get()));
  } else {
    PyErr_Clear();
    text = Py_TYPE(exc)->tp_name;
  }
  text += ": ";
  if (OwnedRef message = OwnedRef::steal(PyObject_Str(exc))) {
    text += without_nul(lossy_utf8(message.get()));
  } else {
    TAMZEL_TRY(drop_failure());
    text += "<exception str() failed>";
  }
  return text;
}

// The traceback as the interpreter prints it (header line and one entry per
// frame, without the exception line), or "" when there is none or printing
// it fails in any way.
PyResult<std::string> printed_traceback(PyObject* exc) {
  OwnedRef traceback = OwnedRef::steal(PyException_GetTraceback(exc));
  if (!traceback) return std::string();
  TAMZEL_TRY_ASSIGN(OwnedRef io, checked(PyImport_ImportModule("io")));
  TAMZEL_TRY_ASSIGN(OwnedRef buffer, checked(PyObject_CallMethod(io.get(), "StringIO", nullptr)));
  TAMZEL_TRY(checked_status(PyTraceBack_Print(traceback.get(), buffer.get())));
  TAMZEL_TRY_ASSIGN(OwnedRef printed, checked(PyObject_CallMethod(buffer.get(), "getvalue", nullptr)));
  return to_text(printed.get());
}

}  // namespace

codec::ValueForm input_form_of(const WorkflowDef& def, std::string_view task_id) {
  return def.tasks.is_join_task(task_id) ? codec::ValueForm::JoinInput : codec::ValueForm::Plain;
}

PyResult<OwnedRef> find_task_body(std::string_view task_id, PyObject* registry) {
  TAMZEL_TRY_ASSIGN(OwnedRef key, text_to_py(task_id));
  PyObject* found = nullptr;
  TAMZEL_TRY_ASSIGN(bool present, checked_flag(PyDict_GetItemRef(registry, key.get(), &found)));
  if (!present) return Err{PyError::of_type(key_error_type, "Task '" + std::string(task_id) + "' not found")};
  return OwnedRef::steal(found);
}

PyResult<Bytes> execute_python_task(std::string_view task_id, std::string_view input, PyObject* registry,
                                    codec::ValueForm input_form) {
  TAMZEL_TRY_ASSIGN(OwnedRef body, find_task_body(task_id, registry));
  TAMZEL_TRY_ASSIGN(OwnedRef argument, decode_task_input(task_id, input, input_form));
  return call_task_body(task_id, body.get(), argument.get());
}

PyResult<OwnedRef> decode_task_input(std::string_view task_id, std::string_view input, codec::ValueForm input_form) {
  TZ_EVENT(Level::Debug, kLogTarget, "executing python task", {"task_id", task_id}, {"input_bytes", input.size()});
  return codec::decode_to_pyobject(input, input_form);
}

PyResult<Bytes> call_task_body(std::string_view task_id, PyObject* body, PyObject* argument) {
  TAMZEL_TRY_ASSIGN(OwnedRef value, checked(PyObject_CallOneArg(body, argument)));

  PyObject* await_attr = nullptr;
  const int awaitable = PyObject_GetOptionalAttrString(value.get(), "__await__", &await_attr);
  Py_XDECREF(await_attr);
  if (awaitable < 0) TAMZEL_TRY(drop_failure());  // a failing lookup counts as "not awaitable"
  if (awaitable > 0) {
    TAMZEL_TRY_ASSIGN(value, await_result(task_id, value.get()));
  }

  TZ_EVENT(Level::Debug, kLogTarget, "python task completed", {"task_id", task_id});
  return codec::encode_pyobject(value.get());
}

PyResult<std::string> task_error_text(PyError error) {
  if (error.passes_through()) return Err{std::move(error)};
  OwnedRef exc = exception_of(std::move(error));
  return display_text(exc.get());
}

PyResult<std::string> task_error_text_with_traceback(PyError error) {
  if (error.passes_through()) return Err{std::move(error)};
  OwnedRef exc = exception_of(std::move(error));
  TAMZEL_TRY_ASSIGN(std::string text, display_text(exc.get()));
  auto traceback = printed_traceback(exc.get());
  if (traceback) {
    if (!traceback->empty()) text += "\n\n" + *traceback;
  } else if (traceback.error().passes_through()) {
    return Err{std::move(traceback).error()};
  }
  // A traceback that cannot be printed otherwise is left out: that failure
  // is not the task's.
  return text;
}

}  // namespace tamzel::py::engine
