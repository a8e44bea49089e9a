#include "postgres/snapshot_blob.hpp"

#include <utility>

#include "core/model/snapshot_format.hpp"
#include "core/model/snapshot_json.hpp"

namespace tamzel::postgres {

Bytes encode_snapshot(const WorkflowSnapshot& snapshot) { return frame_snapshot(serialize_snapshot(snapshot)); }

Result<WorkflowSnapshot, BackendError> decode_snapshot(std::span<const std::uint8_t> blob) {
  auto payload = unframe_snapshot(blob, SnapshotCodec::Json);
  if (!payload) return Err(BackendError::serialization(payload.error().display()));
  auto snapshot = deserialize_snapshot(*payload);
  if (!snapshot) return Err(BackendError::serialization(snapshot.error().display()));
  return std::move(snapshot).value();
}

EncodedBlob encode_snapshot_blob(WorkflowSnapshot& snapshot) {
  if (CompletedTasks* results = snapshot.state.completed_tasks()) {
    results->update_all([](const TaskId&, TaskResult& result) { result.output = empty_bytes(); });
  }
  EncodedBlob out;
  out.blob = encode_snapshot(snapshot);
  out.hash = snapshot_hash(out.blob);
  return out;
}

EncodedBlob encode_keeping_outputs(const WorkflowSnapshot& snapshot) {
  // A copy shares the caller's results map; emptying its outputs builds new
  // nodes and leaves the caller's untouched.
  WorkflowSnapshot stripped = snapshot;
  return encode_snapshot_blob(stripped);
}

crypto::Digest snapshot_hash(std::span<const std::uint8_t> blob) {
  crypto::Sha256 sha;
  sha.update(blob);
  return sha.finish();
}

}  // namespace tamzel::postgres
