#pragma once
// The payload of a task-ready notification on "tamzel_task_ready": the
// unpadded standard base64 text of
//
//   u8 wire version (2) | u64 len, instance id | 32-byte task id |
//   32-byte definition hash | u64 tag count | per tag: u64 len, text
//
// with every integer little-endian and texts UTF-8 without terminator.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "persistence/backend.hpp"

namespace tamzel::postgres::wakeup {

inline constexpr std::string_view kTaskReadyChannel = "tamzel_task_ready";
inline constexpr unsigned char kWireVersion = 2;

// The server refuses a notification payload of this many bytes or more, and
// with it the whole statement that sends it.
inline constexpr std::size_t kNotifyPayloadLimit = 8000;

// The payload of a snapshot in progress at a task; none for every other
// snapshot, which announces nothing. Always below kNotifyPayloadLimit, so
// that announcing never fails a write: a payload whose tags would take it
// past the limit goes without them (workers read the tags from the row), and
// one too long even then (an instance id of thousands of bytes) is not sent.
std::optional<std::string> build_task_ready_payload(const WorkflowSnapshot& snapshot);

// The hint a payload names. Errors: "base64: ..." for text that is not
// strict unpadded base64, "empty payload", "unsupported wire version: {n}",
// or a field decoder's fault with the offset, the bytes wanted and the
// payload's size. Bytes after the last tag are ignored.
Result<persistence::TaskWakeupHint, std::string> decode_task_ready_payload(std::string_view text);

}  // namespace tamzel::postgres::wakeup
