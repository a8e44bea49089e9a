/*
 * Tests the framing of stored snapshots: a 6-byte header, made of four magic bytes, a version byte
 * and a codec byte, followed by the codec's payload. unframe_snapshot checks the header in a fixed
 * order: magic, length, version, codec id, and agreement with the configured codec. Each refusal
 * has a debug form and display text, and stores wrap that text in a BackendError. Further tests
 * round-trip a framed JSON snapshot and check the display prefix of each BackendError kind.
 */
#include "core/model/snapshot_format.hpp"

#include <gtest/gtest.h>

#include "core/model/snapshot_json.hpp"
#include "persistence/backend_error.hpp"
#include "tests/snapshot/fixtures.hpp"

namespace tamzel {
namespace {

using namespace tamzel::testing;

// No header says where such bytes came from, so the text gives no advice.
const std::string kMissingMagic = "not a Tamzel 1.0+ snapshot (missing magic header)";

// Builds a raw blob from a text head and trailing byte values, so a header can be written as
// "TMZL" plus its version and codec bytes.
Bytes blob(std::string_view head, std::initializer_list<std::uint8_t> tail = {}) {
  Bytes out = to_bytes(head);
  out.insert(out.end(), tail);
  return out;
}

// Anything not starting with the exact four magic bytes is MissingMagic, including shorter blobs,
// lower case and bare JSON. With the magic present but fewer than 6 bytes, the blob is Truncated,
// unless a fifth byte exists and is not 1, which gives UnsupportedVersion. Codec ids 1 and 2 are
// known, and 0, 3 and 255 are not.
TEST(SnapshotFormat, HeaderChecksRefuseForeignBlobsInOrder) {
  struct Case {
    Bytes blob;
    std::string debug;
    std::string text;
  };
  const Case cases[] = {
      {blob(""), "MissingMagic", kMissingMagic},
      {blob("T"), "MissingMagic", kMissingMagic},
      {blob("TMZ"), "MissingMagic", kMissingMagic},
      {blob("tmzl", {1, 1}), "MissingMagic", kMissingMagic},
      {blob("{\"instance_id\":\"x\"}"), "MissingMagic", kMissingMagic},
      {blob("TMZL"), "Truncated", "snapshot blob is truncated (shorter than the 6-byte header)"},
      {blob("TMZL", {1}), "Truncated", "snapshot blob is truncated (shorter than the 6-byte header)"},
      // The version is checked before the second length check.
      {blob("TMZL", {2}), "UnsupportedVersion(2)",
       "unsupported snapshot format version 2 (this build understands version 1); upgrade Tamzel to read it"},
      {blob("TMZL", {0, 1}), "UnsupportedVersion(0)",
       "unsupported snapshot format version 0 (this build understands version 1); upgrade Tamzel to read it"},
      {blob("TMZL", {1, 0}), "UnknownCodec(0)", "unknown snapshot codec id: 0"},
      {blob("TMZL", {1, 3}), "UnknownCodec(3)", "unknown snapshot codec id: 3"},
      {blob("TMZL", {1, 255, '{'}), "UnknownCodec(255)", "unknown snapshot codec id: 255"},
      {blob("TMZL", {1, 2, '{', '}'}), "CodecMismatch { expected: Json, found: Binary }",
       "snapshot codec mismatch: blob was written with `binary` but this backend is configured with `json`. "
       "Configure the matching codec, or drain and re-run these workflows under the new codec."},
  };
  for (const auto& c : cases) {
    // Every case is unframed for Json, so codec 2 (Binary) gives a mismatch rather than an unknown
    // id.
    auto payload = unframe_snapshot(c.blob, SnapshotCodec::Json);
    ASSERT_FALSE(payload.ok()) << c.debug;
    EXPECT_EQ(payload.error().debug_text(), c.debug);
    EXPECT_EQ(payload.error().display(), c.text);
    // Stores report it as a serialization failure carrying that text.
    EXPECT_EQ(BackendError::serialization(payload.error().display()).display(), "Serialization error: " + c.text);
  }
}

TEST(SnapshotFormat, FramingPrefixesTheHeaderAndUnframingGivesThePayloadBack) {
  // frame_snapshot writes version 1 and codec 1 before the payload.
  EXPECT_EQ(frame_snapshot("{}"), blob("TMZL", {1, 1, '{', '}'}));
  // The payloads include an empty one and one holding NUL, 0xff and the magic itself. Each comes
  // back byte for byte, so content after the header does not affect unframing.
  for (const std::string_view payload : {std::string_view(""), std::string_view("{}"),
                                         std::string_view("\0\xff TMZL", 7)}) {
    const Bytes framed = frame_snapshot(payload);
    ASSERT_EQ(framed.size(), payload.size() + kSnapshotHeaderLen);
    auto back = unframe_snapshot(framed, SnapshotCodec::Json);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, payload);
  }
  // A reader configured for the other codec refuses our own blobs by name.
  auto other = unframe_snapshot(frame_snapshot("{}"), SnapshotCodec::Binary);
  EXPECT_EQ(other.error().debug_text(), "CodecMismatch { expected: Binary, found: Json }");
}

// The snapshot is compared with last_output_pending cleared, since the JSON text does not carry
// that flag.
TEST(SnapshotFormat, AStoredSnapshotSurvivesFramingAndAnEmptyPayloadFailsAsJson) {
  auto s = WorkflowSnapshot::with_initial_input("inst", kDef, b("[1,2]"), kT0);
  s.mark_task_completed(tid('a'), b("x"), kT0);
  const Bytes stored = frame_snapshot(serialize_snapshot(s));
  auto payload = unframe_snapshot(stored, SnapshotCodec::Json);
  ASSERT_TRUE(payload.ok());
  auto back = deserialize_snapshot(*payload);
  ASSERT_TRUE(back.ok()) << back.error().display();
  s.last_output_pending = false;
  EXPECT_EQ(*back, s);

  // An empty payload passes every header check and fails only in the JSON reader, whose message
  // reaches the store's error unchanged.
  auto empty = unframe_snapshot(blob("TMZL", {1, 1}), SnapshotCodec::Json);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, "");
  auto parsed = deserialize_snapshot(*empty);
  ASSERT_FALSE(parsed.ok());
  EXPECT_EQ(BackendError::serialization(parsed.error().display()).display(),
            "Serialization error: EOF while parsing a value at line 1 column 0");
}

TEST(BackendError, EachKindHasItsOwnPrefix) {
  const std::pair<BackendError, std::string> cases[] = {
      {BackendError::not_found("order-1"), "Snapshot not found: order-1"},
      {BackendError::serialization("bad"), "Serialization error: bad"},
      {BackendError::backend("Lock error: poisoned"), "Backend error: Lock error: poisoned"},
      {BackendError::cannot_cancel("Completed"), "Cannot cancel workflow in state: Completed"},
      {BackendError::cannot_pause("Cancelled"), "Cannot pause workflow in state: Cancelled"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

}  // namespace
}  // namespace tamzel
