/*
 * Checks that every WorkflowError alternative shown renders its expected text through message(),
 * with task ids and definition hashes printed as hex, durations printed as seconds or
 * milliseconds, and optional reasons adding a ": reason" suffix only when present.
 */
#include "core/model/workflow_error.hpp"

#include <gtest/gtest.h>

namespace tamzel {
namespace {

TEST(WorkflowError, DisplayTexts) {
  const auto a = TaskId::from("a");
  // The hex form is computed once because DefinitionMismatch, TaskTimedOut, AwaitingSignal and
  // LoopLimitExceeded all print the task id as hex rather than as its name.
  const std::string hex = a.to_hex();
  // The wake instant has a fractional part, so its WaitingUntil text shows milliseconds. The
  // whole-second instant further down shows none.
  const auto wake = UtcInstant::from_unix(1740830405, 250000000);  // 2025-03-01 12:00:05.250
  // The second field of Cancelled and Paused ("ops") never reaches the text, and AwaitingSignal
  // omits its instant. Timeouts print Duration(1, 500000000) as "1.5s" and 250 ms as "250ms".
  const std::pair<WorkflowError, std::string> cases[] = {
      {WorkflowError::TaskNotFound{"t"}, "Task 't' not found in registry"},
      {WorkflowError::TaskNotImplemented{"t"}, "Task 't' has no implementation"},
      {WorkflowError::DefinitionMismatch{DefinitionHash(a), DefinitionHash(TaskId::from("b"))},
       "Workflow definition mismatch: expected hash '" + hex + "', found '" +
           TaskId::from("b").to_hex() + "'"},
      {WorkflowError::Cancelled{}, "Workflow cancelled"},
      {WorkflowError::Cancelled{"maintenance", "ops"}, "Workflow cancelled: maintenance"},
      {WorkflowError::Paused{std::nullopt, "ops"}, "Workflow paused"},
      {WorkflowError::Paused{"later", std::nullopt}, "Workflow paused: later"},
      {WorkflowError::EmptyFork{}, "Fork must have at least one branch"},
      {WorkflowError::TaskPanicked{"boom"}, "Task panicked: boom"},
      {WorkflowError::CannotResume{"why"}, "Cannot resume workflow: why"},
      {WorkflowError::BranchNotFound{"x"}, "Branch 'x' not found"},
      {WorkflowError::NoMatchingBranch{"branch_0", "slow"},
       "Branch node 'branch_0': no branch matches key 'slow'"},
      {WorkflowError::WaitingUntil{wake}, "Workflow waiting until 2025-03-01 12:00:05.250 UTC"},
      {WorkflowError::WaitingUntil{UtcInstant::from_unix(1740830405)},
       "Workflow waiting until 2025-03-01 12:00:05 UTC"},
      {WorkflowError::TaskTimedOut{a, Duration(1, 500000000)}, "Task '" + hex + "' timed out after 1.5s"},
      {WorkflowError::TaskTimedOut{a, Duration::from_millis(250)}, "Task '" + hex + "' timed out after 250ms"},
      {WorkflowError::AwaitingSignal{"approve", a, wake},
       "Workflow awaiting signal 'approve' at node '" + hex + "'"},
      {WorkflowError::LoopLimitExceeded{a, 3}, "Loop '" + hex + "' exceeded max iterations (3)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace tamzel
