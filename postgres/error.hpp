#pragma once
// How a database failure reaches callers of the store: one mapping for every
// operation of the PostgreSQL backend.
#include "persistence/backend_error.hpp"
#include "postgres/client/pg_error.hpp"

namespace tamzel::postgres {

// A query that had to yield a row and yielded none becomes NotFound with the
// client's text; every other failure becomes Backend with the client's
// display text. A server error whose SQLSTATE says the server refused the
// data it was given (a data exception, an integrity constraint, a program
// limit such as an index row too large, an error a PL/pgSQL trigger raised,
// a row-level security policy's check) is marked refused: it answers the
// same for that instance every time, and BackendError::storage_failed is
// false for it. Where one SQLSTATE covers both sides (54000, 42501) the
// server's source fields decide, and without them the error is the
// storage's. A full NOTIFY queue met at a commit is the storage's and marked
// announcement_refused: the write goes again without its announcement.
// Every other failure (a lost session, a cancelled or timed-out statement, a
// lock or serialization failure, a read-only or starting server, a lack of
// resources, a privilege the role lacks, and any code not named here) stays
// the storage's.
BackendError to_backend_error(const PgError& error);

}  // namespace tamzel::postgres
