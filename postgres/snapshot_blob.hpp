#pragma once
// The stored form of a snapshot version: the 6-byte header ("TMZL", format
// 1, codec 1 = JSON) followed by the snapshot's compact JSON text, with the
// task outputs emptied, since each output is stored once in its task row.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/crypto/sha256.hpp"
#include "core/model/snapshot.hpp"
#include "persistence/backend_error.hpp"

namespace tamzel::postgres {

// The header and the JSON form of the snapshot as it is (outputs included).
Bytes encode_snapshot(const WorkflowSnapshot& snapshot);

// Checks the header (missing magic, truncation, version, codec) and reads
// the JSON form; every failure is Serialization with the header error's
// text, or the JSON reader's message followed by " at line L column C". The
// snapshot has no trace parent and no pending output.
Result<WorkflowSnapshot, BackendError> decode_snapshot(std::span<const std::uint8_t> blob);

struct EncodedBlob {
  Bytes blob;
  crypto::Digest hash;  // SHA-256 of the whole blob, header included
};

// Empties, in the caller's snapshot, the output of every entry of the
// results map of an in-progress, cancelled or paused state (ids and the
// number of entries stay; a completed state's final output and the branch
// results of a fork or join position are kept), then encodes it.
EncodedBlob encode_snapshot_blob(WorkflowSnapshot& snapshot);

// encode_snapshot_blob where at most `at_most` bytes are left for the blob:
// the blob when it is no longer, else none. Its length is given either way;
// a longer one is measured, never written out (see serialize_snapshot_within).
struct BlobWithin {
  std::optional<EncodedBlob> encoded;
  std::size_t size = 0;
};
BlobWithin encode_snapshot_blob_within(WorkflowSnapshot& snapshot, std::size_t at_most);

// SHA-256 of a blob: the data_hash columns.
crypto::Digest snapshot_hash(std::span<const std::uint8_t> blob);

}  // namespace tamzel::postgres
