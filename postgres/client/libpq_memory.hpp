#pragma once
// Memory libpq hands out (notifications, error texts) goes back through
// PQfreemem, never free or delete; whoever holds some says so in its type.
#include <libpq-fe.h>

#include <memory>

namespace tamzel::postgres {

struct LibpqFree {
  void operator()(void* memory) const { PQfreemem(memory); }
};

template <class T>
using LibpqOwned = std::unique_ptr<T, LibpqFree>;

}  // namespace tamzel::postgres
