#pragma once
// PyWorkflowStatus: a workflow's status as Python reads it, built from the
// flat text form of the engine's status plus the decoded final output.
#include <optional>
#include <string>

#include "core/base/bytes.hpp"
#include "core/model/status.hpp"
#include "py/binding/borrow_flag.hpp"
#include "py/binding/py_error.hpp"

namespace tamzel::py {

// The flat text form: the status word ("in_progress", "completed", "failed",
// "cancelled", "paused", "waiting", "awaiting_signal") and the detail texts
// that status sets; identifiers as 64 hexadecimal characters, instants as
// RFC 3339 text with the offset +00:00.
struct WorkflowStatusFields {
  std::string status{};
  std::optional<std::string> error{};
  std::optional<std::string> reason{};
  std::optional<std::string> cancelled_by{};
  std::optional<std::string> paused_by{};
  std::optional<std::string> wake_at{};
  std::optional<std::string> delay_id{};
  std::optional<std::string> signal_id{};
  std::optional<std::string> signal_name{};
};

struct WorkflowStatusState {
  WorkflowStatusFields fields;
  // The decoded final output; empty when the caller had no output bytes.
  OwnedRef output;
  BorrowFlag borrow;
};

PyResult<PyTypeObject*> workflow_status_type();

// A new status object owning `fields` and the reference `output` (which may be
// empty). Callers decode the output before calling, so a decoding failure
// raises instead of producing a status.
PyResult<OwnedRef> make_workflow_status(WorkflowStatusFields fields, OwnedRef output);

// How a runner reports a status: flattened to its texts first; the output
// (present only for a completed instance) is decoded by the caller.
WorkflowStatusFields flat_status_fields(WorkflowStatus status);

}  // namespace tamzel::py
