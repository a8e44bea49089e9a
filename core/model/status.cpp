/*
 * Renders a status in two forms: a one-line debug text for logs, and the flat string-field form
 * built by FlatWorkflowStatus::from. It also parses and names the conflict policy, and holds the
 * WorkflowSnapshotState accessors that build statuses from a stored state. Only Waiting and
 * AwaitingSignal carry times and identifiers. The debug form writes times ending in Z and ids
 * through their debug text, while the flat form writes times with a +00:00 offset and ids in hex.
 */
#include "core/model/status.hpp"

#include "core/base/overloaded.hpp"
#include "core/model/snapshot.hpp"
#include "core/text/debug_quote.hpp"

namespace tamzel {

namespace {

using text::debug_optional_text;

// Debug text ends times in Z, unlike the +00:00 offset written by the flat form.
std::string debug_instant(UtcInstant t) { return t.rfc3339_z(); }

}  // namespace

std::string WorkflowStatus::debug_text() const {
  return std::visit(
      Overloaded{
          [](const InProgress&) -> std::string { return "InProgress"; },
          [](const Completed&) -> std::string { return "Completed"; },
          [](const Failed& s) { return "Failed(" + text::debug_quote(s.error) + ")"; },
          [](const Cancelled& s) {
            return "Cancelled { reason: " + debug_optional_text(s.reason) +
                   ", cancelled_by: " + debug_optional_text(s.cancelled_by) + " }";
          },
          [](const Paused& s) {
            return "Paused { reason: " + debug_optional_text(s.reason) +
                   ", paused_by: " + debug_optional_text(s.paused_by) + " }";
          },
          [](const Waiting& s) {
            return "Waiting { wake_at: " + debug_instant(s.wake_at) + ", delay_id: " + s.delay_id.debug_text() +
                   " }";
          },
          [](const AwaitingSignal& s) {
            return "AwaitingSignal { signal_id: " + s.signal_id.debug_text() +
                   ", signal_name: " + text::debug_quote(s.signal_name) +
                   ", wake_at: " + (s.wake_at ? "Some(" + debug_instant(*s.wake_at) + ")" : std::string("None")) +
                   " }";
          },
      },
      value_);
}

// The status is taken by value so its strings can be moved into the result rather than copied.
FlatWorkflowStatus FlatWorkflowStatus::from(WorkflowStatus status) {
  FlatWorkflowStatus flat;
  // Fields an alternative does not set stay nullopt, so a Completed status gives status
  // "completed" with every other field empty.
  std::visit(Overloaded{
                 [&](WorkflowStatus::InProgress&) { flat.status = "in_progress"; },
                 [&](WorkflowStatus::Completed&) { flat.status = "completed"; },
                 [&](WorkflowStatus::Failed& s) {
                   flat.status = "failed";
                   flat.error = std::move(s.error);
                 },
                 [&](WorkflowStatus::Cancelled& s) {
                   flat.status = "cancelled";
                   flat.reason = std::move(s.reason);
                   flat.cancelled_by = std::move(s.cancelled_by);
                 },
                 [&](WorkflowStatus::Paused& s) {
                   flat.status = "paused";
                   flat.reason = std::move(s.reason);
                   flat.paused_by = std::move(s.paused_by);
                 },
                 [&](WorkflowStatus::Waiting& s) {
                   flat.status = "waiting";
                   // Waiting always sets wake_at; AwaitingSignal below sets it only when the wait
                   // has a timeout.
                   flat.wake_at = s.wake_at.rfc3339_offset();
                   flat.delay_id = s.delay_id.to_hex();
                 },
                 [&](WorkflowStatus::AwaitingSignal& s) {
                   flat.status = "awaiting_signal";
                   flat.signal_id = s.signal_id.to_hex();
                   flat.signal_name = std::move(s.signal_name);
                   if (s.wake_at) flat.wake_at = s.wake_at->rfc3339_offset();
                 },
             },
             status.value());
  return flat;
}

std::optional<ConflictPolicy> conflict_policy_try_from(std::string_view text) {
  if (text == "fail") return ConflictPolicy::Fail;
  // Both the snake_case and camelCase spellings are accepted. Matching is exact, so "Fail" or "
  // fail" is refused.
  if (text == "use_existing" || text == "useExisting") return ConflictPolicy::UseExisting;
  if (text == "terminate_existing" || text == "terminateExisting") return ConflictPolicy::TerminateExisting;
  return std::nullopt;
}

std::string_view debug_text(ConflictPolicy policy) {
  switch (policy) {
    case ConflictPolicy::Fail: return "Fail";
    case ConflictPolicy::UseExisting: return "UseExisting";
    case ConflictPolicy::TerminateExisting: return "TerminateExisting";
  }
  // Reached only when policy holds a value outside the three enumerators, for example after a
  // cast; such a value then reads as Fail.
  return "Fail";
}

std::string invalid_conflict_policy_message(std::string_view given) {
  // The expected list names only the snake_case spellings.
  return "invalid conflict_policy: " + text::debug_quote(given) +
         " (expected \"fail\", \"use_existing\", or \"terminate_existing\")";
}

// The state accessors that answer with statuses live beside the status types
// they build.

std::optional<WorkflowStatus> WorkflowSnapshotState::as_terminal_status() const {
  // InProgress is the only state without a terminal status, which is what stored_status relies on
  // when it dereferences the result. Strings are copied because the method is const.
  return std::visit(
      Overloaded{
          [](const InProgress&) -> std::optional<WorkflowStatus> { return std::nullopt; },
          [](const Completed&) -> std::optional<WorkflowStatus> { return WorkflowStatus::Completed{}; },
          [](const Failed& s) -> std::optional<WorkflowStatus> { return WorkflowStatus::Failed{s.error}; },
          [](const Cancelled& s) -> std::optional<WorkflowStatus> {
            return WorkflowStatus::Cancelled{s.reason, s.cancelled_by};
          },
          [](const Paused& s) -> std::optional<WorkflowStatus> {
            return WorkflowStatus::Paused{s.reason, s.paused_by};
          },
      },
      value_);
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
WorkflowSnapshotState::pause_details() const {
  // Reason and requester are copied, so the pair stays valid after the state changes.
  if (auto* s = get_if<Paused>()) return std::pair{s->reason, s->paused_by};
  return std::nullopt;
}

std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>>
WorkflowSnapshotState::cancellation_details() const {
  // Any state other than Cancelled gives nullopt, which cancelled_status turns into absent
  // details.
  if (auto* s = get_if<Cancelled>()) return std::pair{s->reason, s->cancelled_by};
  return std::nullopt;
}

}  // namespace tamzel
