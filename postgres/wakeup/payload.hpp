#pragma once
// The payload of a task-ready notification on "tamzel_task_ready": the
// unpadded standard base64 text of
//
//   u8 wire version (2) | u64 len, instance id | 32-byte task id |
//   32-byte definition hash | u64 tag count | per tag: u64 len, text
//
// with every integer little-endian and texts UTF-8 without terminator.
//
// An instance that starts waiting for a time (a delay, a retry, a signal
// wait with a timeout) is announced on "tamzel_task_due" instead, so that
// a worker with nothing to do sleeps until then rather than until its next
// tick; so is one in progress for which a pause or cancel request is
// stored, due at once, so that a worker polls now and its poll applies the
// request. That payload is the unpadded standard base64 text of
//
//   u8 wire version (1) | i64 due, Unix seconds | u32 nanoseconds |
//   the fields of a task-ready payload after its version
//
// where the task is the one the instance will run (the waiting node's own
// id at the end of the workflow). A separate channel keeps these from
// listeners that know only the task-ready payload.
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
inline constexpr std::string_view kTaskDueChannel = "tamzel_task_due";
inline constexpr unsigned char kDueWireVersion = 1;

// The server refuses a notification payload of this many bytes or more, and
// with it the whole statement that sends it.
inline constexpr std::size_t kNotifyPayloadLimit = 8000;

// The payload of a snapshot in progress at a task it may run now; none for
// every other snapshot. Always below kNotifyPayloadLimit, so
// that announcing never fails a write: a payload whose tags would take it
// past the limit goes without them (workers read the tags from the row), and
// one too long even then (an instance id of thousands of bytes) is not sent.
std::optional<std::string> build_task_ready_payload(const WorkflowSnapshot& snapshot);

// The hint a payload names. Errors: "base64: ..." for text that is not
// strict unpadded base64, "empty payload", "unsupported wire version: {n}",
// or a field decoder's fault with the offset, the bytes wanted and the
// payload's size. Bytes after the last tag are ignored.
Result<persistence::TaskWakeupHint, std::string> decode_task_ready_payload(std::string_view text);

// The notification a write sends: its channel, and its payload, none when
// nothing is announced. Built by the functions below only, which leave the
// payload out of a write made again without its announcements
// (attempt.hpp).
struct Announcement {
  std::string_view channel = kTaskReadyChannel;
  std::optional<std::string> payload;
};

// The task-ready announcement of a snapshot (build_task_ready_payload): none
// for one that waits for a time.
Announcement build_ready_announcement(const WorkflowSnapshot& snapshot);

// What a snapshot announces (persistence::wakeup_hint): the task-ready
// payload, or on the due channel the due payload of an instance that waits
// for a time. Below kNotifyPayloadLimit as above.
Announcement build_announcement(const WorkflowSnapshot& snapshot);

// What a write that leaves the instance to the workers with nobody holding
// it announces (persistence::unheld_hint): as build_announcement, and also
// an instance at a task whose result it recorded last.
Announcement build_unheld_announcement(const WorkflowSnapshot& snapshot);

// What a hint announces: the task-ready payload of a hint ready now, the
// due payload of one due later.
Announcement build_hint_announcement(const persistence::TaskWakeupHint& hint);

// The due payload, due now, that sends the workers to poll at once for an
// instance in progress that a stored request lets move on
// (persistence::look_now_hint); no payload for any other.
Announcement build_look_now_announcement(const WorkflowSnapshot& snapshot);

// The hint, with its due time, that a due payload names. Errors as for a
// task-ready payload, the wire version being kDueWireVersion.
Result<persistence::TaskWakeupHint, std::string> decode_task_due_payload(std::string_view text);

}  // namespace tamzel::postgres::wakeup
