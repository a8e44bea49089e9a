#include "postgres/client/params.hpp"

namespace tamzel::postgres {

Params::Native Params::native() const {
  Native n;
  n.types.reserve(entries_.size());
  n.values.reserve(entries_.size());
  n.lengths.reserve(entries_.size());
  n.formats.assign(entries_.size(), 1);
  for (const Entry& e : entries_) {
    n.types.push_back(e.type);
    // An empty non-NULL value still needs a non-null pointer: libpq reads a
    // null pointer as SQL NULL.
    n.values.push_back(e.null ? nullptr : buffer_.data() + e.offset);
    n.lengths.push_back(static_cast<int>(e.length));
  }
  return n;
}

}  // namespace tamzel::postgres
