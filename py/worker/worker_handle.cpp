#include "py/worker/worker_handle.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "py/binding/convert.hpp"
#include "py/binding/entry.hpp"
#include "py/binding/instance.hpp"
#include "py/binding/interpreter.hpp"
#include "py/binding/runtime_marker.hpp"
#include "py/binding/type_slot.hpp"
#include "py/exceptions.hpp"
#include "runtime/worker/body_thread.hpp"

namespace tamzel::py {

namespace {

// The worker thread, until the first join takes it.
struct ThreadSlot {
  std::mutex mu;
  std::optional<std::thread> thread;
  std::shared_ptr<std::atomic<bool>> crashed;
  std::shared_ptr<std::optional<std::string>> failure;

  // A handle dropped without join leaves the thread running on its own.
  ~ThreadSlot() {
    if (thread && thread->joinable()) thread->detach();
  }
};

struct WorkerHandleState {
  runtime::worker::WorkerHandle handle;
  std::unique_ptr<ThreadSlot> slot;
};

using Self = WorkerHandleState;

PyResult<OwnedRef> repr(PyObject*) { return text_to_py("WorkerHandle(...)"); }

// Never blocks: a command the worker has not taken yet, or a worker that has
// ended, makes it a no-op.
PyResult<OwnedRef> request_shutdown(PyObject* self) {
  state_of<Self>(self).handle.shutdown();
  return OwnedRef::none();
}

PyResult<OwnedRef> join_worker(PyObject* self) {
  // Called from a task body, the join would wait for the very body that
  // called it.
  TAMZEL_TRY(refuse_if_driving_runtime("PyWorkerHandle.join"));
  if (runtime::worker::BodyThread::on_this_thread()) {
    return Err{PyError::runtime_error("PyWorkerHandle.join cannot be called from inside a worker's task body: "
                                      "it would wait for the body that calls it")};
  }
  ThreadSlot& slot = *state_of<Self>(self).slot;
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(slot.mu);
    thread = std::exchange(slot.thread, std::nullopt);
  }
  if (!thread) return OwnedRef::none();
  {
    Detached detached;
    thread->join();
  }
  if (slot.crashed->load()) return Err{PyError::runtime_error("Worker thread panicked")};
  // The thread has ended, so its last write is visible here.
  if (*slot.failure) return Err{module_error(ExcKind::WorkflowError, **slot.failure)};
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

PyResult<OwnedRef> make_worker_handle(worker::StartedWorker started) {
  // The thread goes into its slot before anything can fail, so that it is
  // detached, not destroyed while joinable, on every path.
  auto slot = std::make_unique<ThreadSlot>();
  slot->thread.emplace(std::move(started.thread));
  slot->crashed = std::move(started.crashed);
  slot->failure = std::move(started.failure);
  Self state{std::move(started.handle), std::move(slot)};
  TAMZEL_TRY_ASSIGN(PyTypeObject * type, worker_handle_type());
  return new_instance(type, std::move(state));
}

}  // namespace tamzel::py
