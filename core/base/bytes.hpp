#pragma once
// Task values travel as opaque byte strings; a walk hands each node a shared
// handle so the bytes themselves are never copied between nodes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tamzel {

using Bytes = std::vector<std::uint8_t>;
using SharedBytes = std::shared_ptr<const Bytes>;

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline std::string_view as_text(const Bytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline SharedBytes share(Bytes b) { return std::make_shared<const Bytes>(std::move(b)); }
// The length of a shared value; none counts as empty.
inline std::size_t size_of(const SharedBytes& b) { return b ? b->size() : 0; }

}  // namespace tamzel
