#pragma once
// What a durable engine and a workflow client both are: a backend choice, a
// runtime of their own and a conflict policy, built by one constructor
// procedure from a backend object and an optional policy text.
#include <memory>
#include <string_view>
#include <utility>

#include "core/model/status.hpp"
#include "persistence/backend_kind.hpp"
#include "py/binding/args.hpp"
#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"
#include "py/binding/runtime_marker.hpp"
#include "py/binding/runtime_wait.hpp"
#include "runtime/async/object_runtime.hpp"

namespace tamzel::py {

struct BackendOwner {
  // Declared first so that it goes last: a PostgreSQL store connected on the
  // runtime (its pool, its listener) is released before the runtime stops.
  std::shared_ptr<runtime::ObjectRuntime> runtime;
  persistence::BackendKind backend;
  ConflictPolicy conflict_policy = ConflictPolicy::Fail;
  BorrowFlag borrow;

  // The in-memory store, when that is the choice. Its operations never wait
  // for I/O: callers make them directly on their own thread, detached, so
  // they take effect at once even while another thread drives the runtime.
  persistence::InMemoryBackend* in_memory() const { return backend.in_memory_store(); }

  // Refuses a method called from inside a task body that this very object
  // runs: it would wait for itself.
  PyResult<void> refuse_from_own_body(std::string_view operation) const {
    return refuse_if_driving(*runtime, operation);
  }

  // Runs `op` on this object's runtime, detached from the interpreter. With
  // a PostgreSQL store a signal handler's exception (Ctrl-C) ends the wait
  // at once and is the answer (wait_stoppable); the in-memory store never
  // waits for I/O, and its operations run as they are.
  template <class T>
  PyResult<T> wait(Async<T> op) const {
    if (in_memory() != nullptr) return wait_detached(*runtime, std::move(op));
    return wait_stoppable(*runtime, std::move(op));
  }

  // One store operation, detached from the interpreter: `direct` with the
  // in-memory store on this thread, else `via_runtime` with the chosen store
  // on the runtime (see wait). Both give the same result type.
  template <class Direct, class ViaRuntime>
  auto store_call(Direct direct, ViaRuntime via_runtime) const
      -> PyResult<decltype(direct(std::declval<persistence::InMemoryBackend&>()))> {
    if (persistence::InMemoryBackend* memory = in_memory()) {
      Detached detached;
      return direct(*memory);
    }
    return wait(via_runtime(backend.chosen()));
  }
};

// The constructor of PyDurableEngine and PyWorkflowClient: `backend` and
// `conflict_policy` bound under the class name `class_name`; a bad policy
// text is a ValueError reported before the backend is looked at; a backend
// of another type a TypeError; an in-memory backend shares its store; a
// PostgreSQL backend is connected anew on the new object's own runtime.
PyResult<BackendOwner> make_backend_owner(const char* class_name, TupleArgs call);

}  // namespace tamzel::py
