/*
 * Turns snapshots into the stored blob and back. Encoding frames the JSON text with the header,
 * and decoding checks the frame for the JSON codec before parsing. The blob forms first empty the
 * task outputs in the caller's snapshot, then hash the framed bytes.
 */
#include "postgres/snapshot_blob.hpp"

#include <limits>
#include <utility>

#include "core/model/snapshot_format.hpp"
#include "core/model/snapshot_json.hpp"

namespace tamzel::postgres {

// Unlike the blob forms, this keeps every task output.
Bytes encode_snapshot(const WorkflowSnapshot& snapshot) { return frame_snapshot(serialize_snapshot(snapshot)); }

Result<WorkflowSnapshot, BackendError> decode_snapshot(std::span<const std::uint8_t> blob) {
  auto payload = unframe_snapshot(blob, SnapshotCodec::Json);
  if (!payload) return Err(BackendError::serialization(payload.error().display()));
  auto snapshot = deserialize_snapshot(*payload);
  if (!snapshot) return Err(BackendError::serialization(snapshot.error().display()));
  return std::move(snapshot).value();
}

namespace {

void empty_result_outputs(WorkflowSnapshot& snapshot) {
  if (CompletedTasks* results = snapshot.state.completed_tasks()) {
    results->update_all([](const TaskId&, TaskResult& result) { result.output = empty_bytes(); });
  }
}

}  // namespace

EncodedBlob encode_snapshot_blob(WorkflowSnapshot& snapshot) {
  // With the largest size_t as the limit, the size check cannot refuse the blob.
  return *encode_snapshot_blob_within(snapshot, std::numeric_limits<std::size_t>::max()).encoded;
}

BlobWithin encode_snapshot_blob_within(WorkflowSnapshot& snapshot, std::size_t at_most) {
  // The outputs stay emptied in the caller's snapshot even when the blob is refused.
  empty_result_outputs(snapshot);
  // With a 6-byte header, at_most 100 leaves 94 bytes for the JSON; at_most 4 leaves 0 instead of
  // wrapping below zero.
  const std::size_t json_at_most = at_most > kSnapshotHeaderLen ? at_most - kSnapshotHeaderLen : 0;
  SnapshotText json = serialize_snapshot_within(snapshot, json_at_most);
  BlobWithin out;
  // The size is reported even when the blob is refused.
  out.size = kSnapshotHeaderLen + json.size;
  if (!json.text || out.size > at_most) return out;
  EncodedBlob encoded;
  encoded.blob = frame_snapshot(*json.text);
  encoded.hash = snapshot_hash(encoded.blob);
  out.encoded = std::move(encoded);
  return out;
}

crypto::Digest snapshot_hash(std::span<const std::uint8_t> blob) {
  crypto::Sha256 sha;
  sha.update(blob);
  return sha.finish();
}

}  // namespace tamzel::postgres
