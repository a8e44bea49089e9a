#pragma once
// PyPostgresBackend: a PostgreSQL connection URL with its pool options,
// proven reachable and migrated at construction. Its repr shows neither, and
// neither can be read back from Python; engines, clients and workers read
// them here and open pools of their own.
#include <memory>
#include <optional>
#include <string>

#include "core/base/async.hpp"
#include "persistence/backend_kind.hpp"
#include "postgres/backend.hpp"
#include "postgres/options.hpp"
#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"
#include "runtime/async/object_runtime.hpp"

namespace tamzel::py {

// What a PyPostgresBackend holds. Members are released in reverse order: the
// connected backend (its pool and listener) before the runtime it lives on.
struct PostgresBackendValue {
  std::shared_ptr<runtime::ObjectRuntime> runtime;
  postgres::PostgresOptions options;
  std::string url;  // exactly as given, password included: never log it
  std::shared_ptr<postgres::PostgresBackend> backend;
  // The one listening session of the workers started on the object, shared
  // by their stores; held only while one of them runs.
  std::shared_ptr<postgres::wakeup::SharedListener> workers_listener;
};

PyResult<PyTypeObject*> postgres_backend_type();

// Reads a PyPostgresBackend argument under a shared borrow: a copy of the URL
// and options and second handles to its backend and runtime. Connects
// nothing. None when `obj` is not a PyPostgresBackend.
PyResult<std::optional<PostgresBackendValue>> extract_postgres_backend(PyObject* obj);

// Connects a new PostgreSQL backend from `url` and `options` on the awaiting
// coroutine's runtime (its pool upkeep is spawned there), as the backend
// choice of whoever awaits it: the durable engine, the client and each
// worker thread hold a store of their own, made this way. A worker's store
// listens through `listener`, its backend object's.
Async<Result<persistence::BackendKind, BackendError>> connect_postgres_kind(
    std::string url, postgres::PostgresOptions options,
    std::shared_ptr<postgres::wakeup::SharedListener> listener = nullptr);

// The same connect for the backend object itself, blocking on `runtime`. The
// caller is a Python thread attached to the interpreter; it detaches for the
// wait, which a signal handler's exception (Ctrl-C) ends at once: that
// exception is then the error.
PyResult<Result<std::shared_ptr<postgres::PostgresBackend>, BackendError>> connect_postgres(
    runtime::ObjectRuntime& runtime, const std::string& url, const postgres::PostgresOptions& options);

// How a constructor reports a failed connect: the interpreter's own
// RuntimeError with the storage error's text.
PyError connect_error(const BackendError& error);

}  // namespace tamzel::py
