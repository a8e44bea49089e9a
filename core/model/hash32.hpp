#pragma once
// 32-byte digests that name tasks and definitions. A TaskId is always the
// SHA-256 of a node's id text, so equal texts give equal ids everywhere.
#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/crypto/sha256.hpp"

namespace tamzel {

class Hash32 {
 public:
  using Bytes32 = std::array<std::uint8_t, 32>;

  constexpr Hash32() = default;
  constexpr explicit Hash32(const Bytes32& bytes) : bytes_(bytes) {}

  // Finishes a running SHA-256 computation fed by the caller.
  static Hash32 from_digest(crypto::Sha256& state) { return Hash32(state.finish()); }

  // Reads exactly 64 hexadecimal characters of either case. Errors:
  // "expected 64 hex characters, got {len}" and "invalid hex character: {c}".
  static Result<Hash32, std::string> from_hex(std::string_view text);

  // 64 lowercase hexadecimal characters: the display form.
  std::string to_hex() const;

  const Bytes32& bytes() const { return bytes_; }
  friend auto operator<=>(const Hash32&, const Hash32&) = default;

 private:
  Bytes32 bytes_{};
};

// The two identifiers share the digest and its display form; only their
// debug forms differ ("TaskId(...)" vs "DefinitionHash(...)").
class TaskId : public Hash32 {
 public:
  constexpr TaskId() = default;
  constexpr explicit TaskId(const Hash32& h) : Hash32(h) {}
  // SHA-256 of the text's bytes, unchanged.
  static TaskId from(std::string_view id_text) { return TaskId(Hash32(crypto::sha256(id_text))); }
  std::string debug_text() const { return "TaskId(" + to_hex() + ")"; }
};

class DefinitionHash : public Hash32 {
 public:
  constexpr DefinitionHash() = default;
  constexpr explicit DefinitionHash(const Hash32& h) : Hash32(h) {}
  std::string debug_text() const { return "DefinitionHash(" + to_hex() + ")"; }
};

struct Hash32Hasher {
  std::size_t operator()(const Hash32& h) const noexcept {
    // The bytes are a uniform digest: any eight of them make a good hash.
    std::size_t v;
    std::memcpy(&v, h.bytes().data(), sizeof v);
    return v;
  }
};

}  // namespace tamzel

template <>
struct std::hash<tamzel::Hash32> : tamzel::Hash32Hasher {};
template <>
struct std::hash<tamzel::TaskId> : tamzel::Hash32Hasher {};
template <>
struct std::hash<tamzel::DefinitionHash> : tamzel::Hash32Hasher {};
