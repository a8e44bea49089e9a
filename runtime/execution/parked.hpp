#pragma once
// Resuming a parked run: before a resumed walk starts, a run parked at a
// delay, a fork or a signal wait first has its pending requests applied and
// its wait looked at. The answer is to go on (the position advanced where
// due), or a status to report instead of walking.
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/base/async.hpp"
#include "core/base/result.hpp"
#include "core/model/hash32.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/status.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"
#include "runtime/error.hpp"
#include "runtime/execution/run_writes.hpp"

namespace tamzel::runtime::helpers {

struct ParkedCheck {
  // A pending request was applied: the status with the stored details.
  struct Cancelled {
    WorkflowStatus status;
  };
  struct Paused {
    WorkflowStatus status;
  };
  struct NotDue {
    TaskId node_id;
    UtcInstant wake_at;
  };
  struct Due {};
  std::variant<Cancelled, Paused, NotDue, Due> value;
};

// The check of a time-based park (a delay or a fork): a pending cancel
// request (recording the parked node as interrupted), then a pending pause
// request, then the clock; due at or after the wake time. The requests are
// looked at, and an applied one's details read back, through the run's
// calls.
Async<Result<ParkedCheck, RuntimeError>> check_parked_position(RunWrites& calls, std::string_view instance_id,
                                                                TaskId node_id, UtcInstant wake_at, Clock& clock);

class ResumeParkedPosition {
 public:
  struct Delay {
    ExecutionPosition::AtDelay at;
  };
  struct Fork {
    UtcInstant wake_at;
    TaskId fork_id;
  };
  struct Signal {
    ExecutionPosition::AtSignal at;
  };
  // NotStarted, AtTask, AtJoin, InLoop: the walk's own guards apply pending
  // requests at its first step.
  struct NotParked {};
  using Variant = std::variant<Delay, Fork, Signal, NotParked>;

  static ResumeParkedPosition of(const ExecutionPosition& position);

  // None: the walk may start (a due delay or a signal with its event or
  // passed timeout has moved `snapshot` to its next task and saved it; a due
  // fork stays at AtFork, unsaved). Otherwise the status to report: cancelled
  // or paused by an applied request, still waiting, or completed because
  // the parked node was the last one (saved). At most one save, made
  // through `writes`.
  Async<Result<std::optional<WorkflowStatus>, RuntimeError>> resolve(RunWrites& writes, std::string_view instance_id,
                                                                     WorkflowSnapshot& snapshot, Clock& clock) const;

  const Variant& value() const { return value_; }

 private:
  explicit ResumeParkedPosition(Variant v) : value_(std::move(v)) {}
  Variant value_;
};

}  // namespace tamzel::runtime::helpers
