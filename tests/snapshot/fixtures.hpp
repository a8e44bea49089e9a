#pragma once
// Small builders shared by the snapshot suites: a fixed clock, readable ids
// and byte strings.
#include <ostream>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/snapshot_json.hpp"
#include "core/time/instant.hpp"

namespace tamzel {
// Failed comparisons show snapshots as their JSON text.
inline void PrintTo(const WorkflowSnapshot& s, std::ostream* os) { *os << serialize_snapshot(s); }
}  // namespace tamzel

namespace tamzel::testing {

// 2023-11-14T22:13:20Z
inline const UtcInstant kT0 = UtcInstant::from_unix(1'700'000'000);

inline UtcInstant at(std::int64_t secs_after_t0, std::uint32_t nanos = 0) {
  return UtcInstant::from_unix(kT0.unix_secs() + secs_after_t0, nanos);
}

// 64 copies of one hex digit, and the id they spell.
inline std::string hex(char digit) { return std::string(64, digit); }
inline TaskId tid(char digit) { return TaskId(*Hash32::from_hex(hex(digit))); }

inline const std::string kDefHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
inline const DefinitionHash kDef = DefinitionHash(*Hash32::from_hex(kDefHex));

inline SharedBytes b(std::string_view text) { return share(to_bytes(text)); }

// Replaces <a> .. <f> by 64 copies of that digit and <def> by kDefHex, so
// JSON texts in tests stay readable.
inline std::string expand(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.substr(i, 5) == "<def>") {
      out += kDefHex;
      i += 4;
    } else if (text[i] == '<' && i + 2 < text.size() && text[i + 2] == '>' && text[i + 1] >= 'a' &&
               text[i + 1] <= 'f') {
      out += hex(text[i + 1]);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tamzel::testing
