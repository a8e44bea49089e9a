#pragma once
// The 6-byte header in front of every stored snapshot blob: magic "TMZL",
// format version 1, codec id. It lets a reader refuse, with a precise
// message, data that is not a snapshot of this format, data from a later
// format version and data written with another codec, before it parses
// anything.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"

namespace tamzel {

inline constexpr std::size_t kSnapshotHeaderLen = 6;
inline constexpr std::uint8_t kSnapshotFormatVersion = 1;

// The payload encoding named by the header's last byte. Only Json is ever
// written or parsed; Binary is recognised so that a blob written with it is
// refused by name rather than as garbage.
enum class SnapshotCodec : std::uint8_t { Json = 1, Binary = 2 };

// "json" / "binary": the names the mismatch text shows.
std::string_view display_name(SnapshotCodec codec);

struct FormatError {
  enum class Kind : std::uint8_t { MissingMagic, Truncated, UnsupportedVersion, UnknownCodec, CodecMismatch };

  Kind kind = Kind::MissingMagic;
  std::uint8_t byte = 0;  // the version or codec byte found (UnsupportedVersion, UnknownCodec)
  SnapshotCodec expected = SnapshotCodec::Json;  // CodecMismatch: the reader's codec
  SnapshotCodec found = SnapshotCodec::Json;     // CodecMismatch: the blob's codec

  std::string display() const;
  // "MissingMagic", "UnknownCodec(3)", "CodecMismatch { expected: Json, found: Binary }".
  std::string debug_text() const;

  friend bool operator==(const FormatError&, const FormatError&) = default;
};

// The header (codec Json) followed by the payload, allocated once.
Bytes frame_snapshot(std::string_view payload);

// The payload after a header that passes every check, as a view into `blob`.
Result<std::string_view, FormatError> unframe_snapshot(std::span<const std::uint8_t> blob,
                                                       SnapshotCodec expected);

}  // namespace tamzel
