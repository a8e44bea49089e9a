#pragma once
// The PostgreSQL backend: a connection pool proven usable at start-up (the
// server is version 13 or newer and the schema is migrated), shared by every
// copy of the backend. Store operations take their connections from pool().
#include <memory>
#include <string>

#include "core/base/async.hpp"
#include "core/base/result.hpp"
#include "persistence/backend_error.hpp"
#include "postgres/options.hpp"
#include "postgres/pool/pool.hpp"

namespace tamzel::postgres {

class PostgresBackend {
 public:
  // Parses the URL (a URL or environment demanding TLS is refused), connects
  // the pool on the calling coroutine's executor (its upkeep task is spawned
  // there), checks the server version and migrates the schema. Every
  // failure is a BackendError; nothing of a failed start-up stays open.
  static Async<Result<PostgresBackend, BackendError>> connect_with_options(std::string url,
                                                                          PostgresOptions options);

  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  explicit PostgresBackend(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}
  // Migrations, then the task-ready listener, then the backend.
  static Async<Result<PostgresBackend, BackendError>> init(std::shared_ptr<Pool> pool);

  std::shared_ptr<Pool> pool_;
};

}  // namespace tamzel::postgres
