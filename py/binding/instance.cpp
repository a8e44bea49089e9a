/*
 * Maps each borrow conflict to the RuntimeError a Python caller sees; a value outside the
 * enumeration yields a SystemError instead.
 */
#include "py/binding/instance.hpp"

namespace tamzel::py {

PyError borrow_error(BorrowConflict conflict) {
  switch (conflict) {
    case BorrowConflict::AlreadyBorrowed:
      return PyError::runtime_error("Already borrowed");
    case BorrowConflict::AlreadyMutablyBorrowed:
      return PyError::runtime_error("Already mutably borrowed");
  }
  return PyError::system_error("unknown borrow conflict");
}

}  // namespace tamzel::py
