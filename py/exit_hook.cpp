#include "py/exit_hook.hpp"

#include "py/binding/entry.hpp"
#include "py/binding/interpreter_end.hpp"
#include "py/binding/module_setup.hpp"
#include "py/worker/live_worker.hpp"

namespace tamzel::py {

namespace {

// Running workers are stopped while the interpreter is still whole: their
// bodies need it to finish, and they give their registries back. The
// thread that finalizes is known without this hook (interpreter_end.hpp):
// a program may keep it from running.
PyResult<OwnedRef> at_exit(PyObject*) {
  worker::stop_all_at_exit();
  begin_interpreter_end();
  return OwnedRef::none();
}

PyMethodDef exit_hook_def = {
    "_at_exit", entry::noargs<at_exit>, METH_NOARGS,
    "Stops every running worker and waits for it, before the interpreter finalizes.",
};

}  // namespace

PyResult<void> register_exit_hook(PyObject* module) {
  watch_for_interpreter_gone();
  TAMZEL_TRY_ASSIGN(OwnedRef hook, module_function(module, &exit_hook_def));
  TAMZEL_TRY_ASSIGN(OwnedRef atexit, checked(PyImport_ImportModule("atexit")));
  TAMZEL_TRY_ASSIGN(OwnedRef registered, checked(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())));
  return {};
}

}  // namespace tamzel::py
