/*
 * Defines two module functions over the runtime trace context, each returning None. init_tracing
 * starts tracing under the service name "tamzel-py" and reports any std::exception it throws as a
 * ValueError with the exception's text. shutdown_tracing calls the runtime's shutdown.
 */
#include "py/telemetry.hpp"

#include <stdexcept>

#include "py/binding/entry.hpp"
#include "runtime/telemetry/trace_context.hpp"

namespace tamzel::py {

namespace {

// The set-up is quick and runs once per process, so it keeps the interpreter.
PyResult<OwnedRef> init_tracing(PyObject*) {
  // The catch keeps a C++ exception from crossing into the interpreter's C calling code.
  try {
    tamzel::runtime::trace_context::init_tracing("tamzel-py");
  } catch (const std::exception& e) {
    return Err{PyError::value_error(e.what())};
  }
  return OwnedRef::none();
}

PyResult<OwnedRef> shutdown_tracing(PyObject*) {
  tamzel::runtime::trace_context::shutdown_tracing();
  return OwnedRef::none();
}

PyMethodDef init_tracing_method{
    "init_tracing", entry::noargs<init_tracing>, METH_NOARGS,
    "init_tracing()\n--\n\n"
    "Initialize the logging and tracing set-up.\n\n"
    "Installs:\n"
    "- a console output layer,\n"
    "- an OpenTelemetry span export layer (only if `OTEL_EXPORTER_OTLP_ENDPOINT` is set),\n"
    "- a filter driven by the `TAMZEL_LOG` variable (default: \"info\").\n\n"
    "This function is idempotent: calling it several times is safe."};

PyMethodDef shutdown_tracing_method{
    "shutdown_tracing", entry::noargs<shutdown_tracing>, METH_NOARGS,
    "shutdown_tracing()\n--\n\n"
    "Flush and shut down the OpenTelemetry tracer provider.\n\n"
    "Call this before process exit to ensure all pending spans are exported."};

}  // namespace

// These accessors give the module's registration table pointers to static method definitions,
// which live as long as the process.
PyMethodDef* init_tracing_def() { return &init_tracing_method; }
PyMethodDef* shutdown_tracing_def() { return &shutdown_tracing_method; }

}  // namespace tamzel::py
