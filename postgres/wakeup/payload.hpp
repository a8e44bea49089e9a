#pragma once
// The payload of a task-ready notification on "tamzel_task_ready": the
// unpadded standard base64 text of
//
//   u8 wire version (2) | u64 len, instance id | 32-byte task id |
//   32-byte definition hash | u64 tag count | per tag: u64 len, text
//
// with every integer little-endian and texts UTF-8 without terminator.
#include <optional>
#include <string>
#include <string_view>

#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "persistence/backend.hpp"

namespace tamzel::postgres::wakeup {

inline constexpr std::string_view kTaskReadyChannel = "tamzel_task_ready";
inline constexpr unsigned char kWireVersion = 2;

// The payload of a snapshot in progress at a task; none for every other
// snapshot, which announces nothing. No size limit of its own: the server
// refuses payloads of 8000 bytes or more, failing the writing statement.
std::optional<std::string> build_task_ready_payload(const WorkflowSnapshot& snapshot);

// The hint a payload names. Errors: "base64: ..." for text that is not
// strict unpadded base64, "empty payload", "unsupported wire version: {n}",
// or a field decoder's fault with the offset, the bytes wanted and the
// payload's size. Bytes after the last tag are ignored.
Result<persistence::TaskWakeupHint, std::string> decode_task_ready_payload(std::string_view text);

}  // namespace tamzel::postgres::wakeup
