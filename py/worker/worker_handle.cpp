#include "py/worker/worker_handle.hpp"

#include <memory>
#include <optional>

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/interpreter.hpp"
#include "py/binding/type_slot.hpp"
#include "py/exceptions.hpp"
#include "py/worker/live_worker.hpp"

namespace tamzel::py {

namespace {

struct WorkerHandleState {
  std::shared_ptr<worker::LiveWorker> live;
};

using Self = WorkerHandleState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkerHandle(...)"); }

// Never blocks: a command the worker has not taken yet, or a worker that has
// ended, makes it a no-op.
PyResult<OwnedRef> request_shutdown(PyObject* self) {
  state_of<Self>(self).live->shutdown();
  return OwnedRef::none();
}

// Only the first join waits; a later or concurrent one returns at once. The
// wait answers a Ctrl-C within a tenth of a second by raising what the
// signal handler raised, and leaves the thread for a later join.
PyResult<OwnedRef> join_worker(PyObject* self) {
  const std::shared_ptr<worker::LiveWorker>& live = state_of<Self>(self).live;
  // Called from a task body of this worker, the join would wait for the very
  // body that called it. Another worker's join is a call on another object.
  if (live->runs_bodies_here()) {
    return Err{PyError::runtime_error("PyWorkerHandle.join cannot be called from inside a task body of the worker "
                                      "it joins: it would wait for the body that calls it")};
  }
  if (!live->begin_join()) return OwnedRef::none();
  std::optional<PyError> interrupted;
  {
    Detached detached;
    live->wait_ended([&] {
      interrupted = raised_by_signal_handler(detached);
      return !interrupted;
    });
  }
  if (interrupted) {
    live->abandon_join();
    return Err{std::move(*interrupted)};
  }
  const worker::LiveWorker::Joined joined = live->finish_join();
  worker::forget(live);
  if (joined.crashed) return Err{PyError::runtime_error("Worker thread panicked")};
  if (joined.failure) return Err{module_error(ExcKind::WorkflowError, *joined.failure)};
  return OwnedRef::none();
}

PyMethodDef methods[] = {
    {"shutdown", entry::noargs<request_shutdown>, METH_NOARGS,
     "shutdown($self)\n--\n\nRequest a graceful shutdown."},
    {"join", entry::noargs<join_worker>, METH_NOARGS,
     "join($self)\n--\n\nWait for the worker to finish. Releases the GIL while waiting.\n\n"
     "This only waits \u2014 call [`shutdown`] first to request a graceful stop."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("Handle for controlling a running worker.")},
    {Py_tp_repr, reinterpret_cast<void*>(entry::repr<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_instance<Self>)},
    {0, nullptr},
};

PyType_Spec spec{"builtins.PyWorkerHandle", sizeof(Instance<Self>), 0,
                 Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
TypeSlot type_slot(&spec);

}  // namespace

PyResult<PyTypeObject*> worker_handle_type() { return type_slot.get(); }

PyResult<OwnedRef> make_worker_handle(std::shared_ptr<worker::LiveWorker> live) {
  Self state{std::move(live)};
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, worker_handle_type());
  return new_instance(type, std::move(state));
}

}  // namespace tamzel::py
