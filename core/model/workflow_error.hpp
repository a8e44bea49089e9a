#pragma once
// The run-level error: why a walk stopped. Four of its cases are not
// failures at all (waiting until a time, awaiting a signal, cancelled,
// paused): finalization turns them into statuses. Callers decide by case,
// never by text.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/model/hash32.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"

namespace tamzel {

struct WorkflowError {
  struct TaskNotFound { std::string task_id; };
  struct TaskNotImplemented { std::string task_id; };
  struct DefinitionMismatch { DefinitionHash expected; DefinitionHash found; };
  struct Cancelled { std::optional<std::string> reason; std::optional<std::string> requested_by; };
  struct Paused { std::optional<std::string> reason; std::optional<std::string> requested_by; };
  struct EmptyFork {};
  struct TaskPanicked { std::string message; };
  struct CannotResume { std::string explanation; };
  struct BranchNotFound { std::string branch; };
  struct NoMatchingBranch { std::string node_id; std::string key; };
  struct WaitingUntil { UtcInstant wake_at; };
  struct TaskTimedOut { TaskId task_id; Duration timeout; };
  struct AwaitingSignal { std::string signal_name; TaskId signal_id; std::optional<UtcInstant> wake_at; };
  struct LoopLimitExceeded { TaskId loop_id; std::uint32_t max_iterations; };

  using Case = std::variant<TaskNotFound, TaskNotImplemented, DefinitionMismatch, Cancelled, Paused,
                            EmptyFork, TaskPanicked, CannotResume, BranchNotFound, NoMatchingBranch,
                            WaitingUntil, TaskTimedOut, AwaitingSignal, LoopLimitExceeded>;
  Case value;

  template <class C>
  WorkflowError(C c) : value(std::move(c)) {}

  template <class C>
  const C* as() const { return std::get_if<C>(&value); }

  // The display text users read.
  std::string message() const;
};

}  // namespace tamzel
