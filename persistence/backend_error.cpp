/*
 * Builds a store error's message by putting the fixed prefix of its kind before the detail text.
 */
#include "persistence/backend_error.hpp"

namespace tamzel {

std::string BackendError::display() const {
  switch (kind) {
    case Kind::NotFound: return "Snapshot not found: " + detail;
    case Kind::Serialization: return "Serialization error: " + detail;
    case Kind::Backend: return "Backend error: " + detail;
    case Kind::CannotCancel: return "Cannot cancel workflow in state: " + detail;
    case Kind::CannotPause: return "Cannot pause workflow in state: " + detail;
  }
  // Reached only when kind holds a value outside the five named ones; the detail then appears
  // without a prefix.
  return detail;
}

}  // namespace tamzel
