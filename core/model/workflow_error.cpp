/*
 * Turns each WorkflowError case into its display text through a visitor with one overload per
 * case. Cases holding a TaskId print it through to_hex, and cases holding id text print the text
 * as given. Optional reasons are added after a colon only when present.
 */
#include "core/model/workflow_error.hpp"

namespace tamzel {

namespace {

// std::visit needs an overload for every alternative of Case, so adding a case without one here
// fails to compile.
struct Message {
  std::string operator()(const WorkflowError::TaskNotFound& e) const {
    return "Task '" + e.task_id + "' not found in registry";
  }
  std::string operator()(const WorkflowError::TaskNotImplemented& e) const {
    return "Task '" + e.task_id + "' has no implementation";
  }
  std::string operator()(const WorkflowError::DefinitionMismatch& e) const {
    return "Workflow definition mismatch: expected hash '" + e.expected.to_hex() + "', found '" +
           e.found.to_hex() + "'";
  }
  // requested_by is not shown. A reason "manual" gives "Workflow cancelled: manual", and no reason
  // gives just "Workflow cancelled".
  std::string operator()(const WorkflowError::Cancelled& e) const {
    return with_reason("Workflow cancelled", e.reason);
  }
  std::string operator()(const WorkflowError::Paused& e) const {
    return with_reason("Workflow paused", e.reason);
  }
  std::string operator()(const WorkflowError::EmptyFork&) const {
    return "Fork must have at least one branch";
  }
  std::string operator()(const WorkflowError::TaskPanicked& e) const {
    return "Task panicked: " + e.message;
  }
  std::string operator()(const WorkflowError::CannotResume& e) const {
    return "Cannot resume workflow: " + e.explanation;
  }
  std::string operator()(const WorkflowError::BranchNotFound& e) const {
    return "Branch '" + e.branch + "' not found";
  }
  std::string operator()(const WorkflowError::NoMatchingBranch& e) const {
    return "Branch node '" + e.node_id + "': no branch matches key '" + e.key + "'";
  }
  std::string operator()(const WorkflowError::WaitingUntil& e) const {
    return "Workflow waiting until " + e.wake_at.display();
  }
  std::string operator()(const WorkflowError::TaskTimedOut& e) const {
    // The timeout prints in the Duration's debug form, beside the hex of the task id.
    return "Task '" + e.task_id.to_hex() + "' timed out after " + e.timeout.debug_text();
  }
  std::string operator()(const WorkflowError::AwaitingSignal& e) const {
    // The optional wake_at is left out, so a signal wait with a timeout reads the same as one
    // without.
    return "Workflow awaiting signal '" + e.signal_name + "' at node '" + e.signal_id.to_hex() + "'";
  }
  std::string operator()(const WorkflowError::LoopLimitExceeded& e) const {
    return "Loop '" + e.loop_id.to_hex() + "' exceeded max iterations (" +
           std::to_string(e.max_iterations) + ")";
  }

  // head is taken by value so the reason can be appended in place and the result returned.
  static std::string with_reason(std::string head, const std::optional<std::string>& reason) {
    if (reason) head += ": " + *reason;
    return head;
  }
};

}  // namespace

std::string WorkflowError::message() const { return std::visit(Message{}, value); }

}  // namespace tamzel
