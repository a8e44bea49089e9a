#include "py/binding/interpreter.hpp"

#include <unistd.h>

namespace tamzel::py {

// The thread holds nothing the exit needs: it left the interpreter before
// its wait, and the wait is over.
void Detached::park_for_good() {
  for (;;) pause();
}

}  // namespace tamzel::py
