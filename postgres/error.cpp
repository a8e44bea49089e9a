#include "postgres/error.hpp"

#include <string_view>

namespace tamzel::postgres {

namespace {

// Whether a server error refused the data of the statement, by its SQLSTATE:
// the classes 22 (data exception), 23 (integrity constraint violation), 54
// (program limit exceeded: an index row or a value too large) and P0 (raised
// by PL/pgSQL, as RAISE EXCEPTION in a trigger does), and 42501, which is
// what a row-level security policy's check raises ("new row violates
// row-level security policy"). The rest of class 42 is a statement or a
// schema gone wrong, not one instance's data, and stays the storage's, as
// does every class not named (a guess the other way would fail instances
// for a fault that passes).
bool refuses_the_data(std::string_view sqlstate) {
  if (sqlstate.size() != 5) return false;
  const std::string_view of_class = sqlstate.substr(0, 2);
  return of_class == "22" || of_class == "23" || of_class == "54" || of_class == "P0" || sqlstate == "42501";
}

}  // namespace

BackendError to_backend_error(const PgError& error) {
  if (error.kind == PgError::Kind::RowNotFound) return BackendError::not_found(error.display());
  if (error.kind == PgError::Kind::Server && refuses_the_data(error.sqlstate)) {
    return BackendError::refused_by_server(error.display());
  }
  return BackendError::backend(error.display());
}

}  // namespace tamzel::postgres
