#include "postgres/error.hpp"

namespace tamzel::postgres {

BackendError to_backend_error(const PgError& error) {
  if (error.kind == PgError::Kind::RowNotFound) return BackendError::not_found(error.display());
  return BackendError::backend(error.display());
}

}  // namespace tamzel::postgres
