#pragma once
// The JSON text of a snapshot: the payload of every stored snapshot blob.
// Writing is compact with a fixed member order and map entries in ascending
// key order, so equal snapshots give equal texts. Reading tolerates what older or
// hand-made texts may hold: members in any order, unknown members, byte
// strings as JSON strings, records as arrays of their values, durations as
// [secs, nanos] and relaxed RFC 3339 times. The trace parent and the pending
// output flag are not part of the text.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "core/text/json_reader.hpp"

namespace tamzel {

std::string serialize_snapshot(const WorkflowSnapshot& snapshot);

// The text, when it is at most `keep_at_most` bytes long; its length in
// any case. A longer text is measured, never held whole (see
// text::JsonWriter), so a snapshot whose values write out to more than
// could ever be stored costs no memory for its text.
struct SnapshotText {
  std::optional<std::string> text;
  std::size_t size = 0;
};
SnapshotText serialize_snapshot_within(const WorkflowSnapshot& snapshot, std::size_t keep_at_most);

// A snapshot with no trace parent and last_output_pending false, or the
// reader's error (its display() adds " at line L column C").
Result<WorkflowSnapshot, text::JsonError> deserialize_snapshot(std::string_view json);

}  // namespace tamzel
