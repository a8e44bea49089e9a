/*
 * Wraps a snapshot payload in the 6-byte header and checks that header when the blob is read back.
 * frame_snapshot writes the 4 magic bytes, the format version at offset 4 and the Json codec id at
 * offset 5, then copies the payload after them. unframe_snapshot checks the same bytes in a fixed
 * order and returns either a view of the bytes after the header or a FormatError. FormatError
 * renders itself two ways: display gives a sentence for users, and debug_text gives a compact
 * variant-style form.
 */
#include "core/model/snapshot_format.hpp"

#include <cstring>

namespace tamzel {

namespace {
constexpr std::uint8_t kMagic[4] = {'T', 'M', 'Z', 'L'};

// These capitalised names are used only by debug_text; display_name gives the lower-case names
// that display shows.
std::string_view variant_name(SnapshotCodec codec) { return codec == SnapshotCodec::Json ? "Json" : "Binary"; }
}  // namespace

std::string_view display_name(SnapshotCodec codec) { return codec == SnapshotCodec::Json ? "json" : "binary"; }

std::string FormatError::display() const {
  switch (kind) {
    case Kind::MissingMagic:
      // Without a header nothing says where the bytes came from: a damaged
      // row is as likely as an older release, so no upgrade advice is given.
      return "not a Tamzel 1.0+ snapshot (missing magic header)";
    case Kind::Truncated:
      return "snapshot blob is truncated (shorter than the " + std::to_string(kSnapshotHeaderLen) +
             "-byte header)";
    case Kind::UnsupportedVersion:
      return "unsupported snapshot format version " + std::to_string(byte) + " (this build understands version " +
             std::to_string(kSnapshotFormatVersion) + "); upgrade Tamzel to read it";
    case Kind::UnknownCodec:
      return "unknown snapshot codec id: " + std::to_string(byte);
    case Kind::CodecMismatch:
      return "snapshot codec mismatch: blob was written with `" + std::string(display_name(found)) +
             "` but this backend is configured with `" + std::string(display_name(expected)) +
             "`. Configure the matching codec, or drain and re-run these workflows under the new codec.";
  }
  // Reached only for a kind outside the five listed, and then the message is empty.
  return {};
}

std::string FormatError::debug_text() const {
  switch (kind) {
    case Kind::MissingMagic: return "MissingMagic";
    case Kind::Truncated: return "Truncated";
    case Kind::UnsupportedVersion: return "UnsupportedVersion(" + std::to_string(byte) + ")";
    case Kind::UnknownCodec: return "UnknownCodec(" + std::to_string(byte) + ")";
    case Kind::CodecMismatch:
      return "CodecMismatch { expected: " + std::string(variant_name(expected)) +
             ", found: " + std::string(variant_name(found)) + " }";
  }
  return {};
}

Bytes frame_snapshot(std::string_view payload) {
  // One allocation covers header and payload, so a 2-byte payload such as "{}" gives an 8-byte
  // blob.
  Bytes out(kSnapshotHeaderLen + payload.size());
  std::memcpy(out.data(), kMagic, sizeof kMagic);
  out[4] = kSnapshotFormatVersion;
  out[5] = static_cast<std::uint8_t>(SnapshotCodec::Json);
  // Skipped for an empty payload, whose data pointer may be null, because memcpy must not receive
  // a null pointer even with a zero size.
  if (!payload.empty()) std::memcpy(out.data() + kSnapshotHeaderLen, payload.data(), payload.size());
  return out;
}

Result<std::string_view, FormatError> unframe_snapshot(std::span<const std::uint8_t> blob, SnapshotCodec expected) {
  using Kind = FormatError::Kind;
  // The checks run in this order on purpose: a 5-byte blob with a foreign
  // version reports the version, not the truncation.
  if (blob.size() < 4 || std::memcmp(blob.data(), kMagic, 4) != 0) return Err(FormatError{Kind::MissingMagic});
  // Exactly the magic and nothing else means the version byte is missing.
  if (blob.size() == 4) return Err(FormatError{Kind::Truncated});
  if (blob[4] != kSnapshotFormatVersion) return Err(FormatError{Kind::UnsupportedVersion, blob[4]});
  if (blob.size() == 5) return Err(FormatError{Kind::Truncated});
  const std::uint8_t codec = blob[5];
  // Only ids 1 (Json) and 2 (Binary) name a SnapshotCodec, so 0 or 3 gives UnknownCodec carrying
  // the byte. This check runs before the cast below could produce a value outside the enum.
  if (codec == 0 || codec > 2) return Err(FormatError{Kind::UnknownCodec, codec});
  if (codec != static_cast<std::uint8_t>(expected)) {
    return Err(FormatError{Kind::CodecMismatch, 0, expected, static_cast<SnapshotCodec>(codec)});
  }
  // The view borrows the memory of blob and is valid only while blob is. A 6-byte blob yields an
  // empty payload.
  return std::string_view(reinterpret_cast<const char*>(blob.data()) + kSnapshotHeaderLen,
                          blob.size() - kSnapshotHeaderLen);
}

}  // namespace tamzel
