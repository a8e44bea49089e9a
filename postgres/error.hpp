#pragma once
// How a database failure reaches callers of the store: one mapping for every
// operation of the PostgreSQL backend.
#include "persistence/backend_error.hpp"
#include "postgres/client/pg_error.hpp"

namespace tamzel::postgres {

// A query that had to yield a row and yielded none becomes NotFound with the
// client's text; every other failure becomes Backend with the client's
// display text.
BackendError to_backend_error(const PgError& error);

}  // namespace tamzel::postgres
