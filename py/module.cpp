// The module definition and its registration table; everything the module
// offers is added by module_exec, in this order.
#include "py/backend/in_memory_backend.hpp"
#include "py/backend/postgres_backend.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/module_setup.hpp"
#include "py/codec.hpp"
#include "py/durable_engine/durable_engine.hpp"
#include "py/engine/workflow_engine.hpp"
#include "py/engine/workflow_status.hpp"
#include "py/exceptions.hpp"
#include "py/exit_hook.hpp"
#include "py/flow/flow_builder.hpp"
#include "py/flow/node_info.hpp"
#include "py/flow/workflow.hpp"
#include "py/task/retry_policy.hpp"
#include "py/task/task_context.hpp"
#include "py/task/task_metadata.hpp"
#include "py/telemetry.hpp"
#include "py/worker/worker.hpp"
#include "py/worker/worker_handle.hpp"
#include "py/workflow_client/workflow_client.hpp"

namespace tamzel::py {
namespace {

// Each row gives the module attribute's name and how its value is made: a class type, a module
// function, or an exception of the given kind. register_all adds the rows in this order.
constexpr Registration kRegistrations[] = {
    {"PyRetryPolicy", class_row<retry_policy_type>},
    {"PyTaskMetadata", class_row<task_metadata_type>},
    {"PyTaskExecutionContext", class_row<task_context_type>},
    {"get_task_context", function_row<get_task_context_def>},
    {"PyFlowBuilder", class_row<flow_builder_type>},
    {"PyWorkflow", class_row<workflow_type>},
    {"NodeInfo", class_row<node_info_type>},
    {"PyWorkflowEngine", class_row<workflow_engine_type>},
    {"PyWorkflowStatus", class_row<workflow_status_type>},
    {"PyInMemoryBackend", class_row<in_memory_backend_type>},
    {"PyPostgresBackend", class_row<postgres_backend_type>},
    {"PyDurableEngine", class_row<durable_engine_type>},
    {"PyWorker", class_row<worker_type>},
    {"PyWorkerHandle", class_row<worker_handle_type>},
    {"PyWorkflowClient", class_row<workflow_client_type>},
    {"init_tracing", function_row<init_tracing_def>},
    {"shutdown_tracing", function_row<shutdown_tracing_def>},
    {"WorkflowError", exception_row<ExcKind::WorkflowError>},
    {"TaskError", exception_row<ExcKind::TaskError>},
    {"BackendError", exception_row<ExcKind::BackendError>},
    {"DeserializationError", exception_row<ExcKind::DeserializationError>},
    {"InstanceAlreadyExistsError", exception_row<ExcKind::InstanceAlreadyExistsError>},
};

// This runs as the module's exec slot through entry::exec. Each TAMZEL_TRY returns the first
// failure, so no later step runs after one fails.
PyResult<void> module_exec(PyObject* module) {
  // This is checked before anything is registered, so an import into a second interpreter fails
  // before any class is made.
  TAMZEL_TRY(require_main_interpreter(module));
  TAMZEL_TRY(register_all(module, kRegistrations));
  // Taken now: a first value coded as the interpreter finalizes (in a
  // __del__ at exit) could import nothing.
  TAMZEL_TRY(codec::json_module());
  // The exit hook comes last, so it is installed only once every registration and the json module
  // have succeeded.
  return register_exit_hook(module);
}

// Py_MOD_GIL_NOT_USED declares that the module does not need the GIL on free-threaded builds.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(entry::exec<module_exec>)},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    // The classes and exception types live in process-wide statics, which a
    // second interpreter must not share.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// A state size of 0 gives no per-module state. The null method table means every function comes
// from kRegistrations, added by the exec slot.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_tamzel",
    "Python module for Tamzel workflow library.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tamzel::py

// Multi-phase initialisation: PyModuleDef_Init only returns the definition, and the import
// machinery runs module_exec afterwards.
PyMODINIT_FUNC PyInit__tamzel() { return PyModuleDef_Init(&tamzel::py::module_def); }
