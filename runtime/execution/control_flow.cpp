#include "runtime/execution/control_flow.hpp"

namespace tamzel::runtime::control_flow {

namespace {

std::optional<UtcInstant> checked_wake_at(Duration duration, UtcInstant now) {
  if (duration > kMaxWakeDelay) return std::nullopt;
  // A representable delay whose sum lies past the last supported instant
  // (year 262143) waits until that instant: saturating, never wrapping into
  // an earlier time and never aborting.
  return now.saturating_add(duration);
}

}  // namespace

Result<UtcInstant, RuntimeError> compute_wake_at(Duration duration, UtcInstant now) {
  if (auto wake_at = checked_wake_at(duration, now)) return *wake_at;
  return Err(WorkflowError(
      WorkflowError::CannotResume{"Source duration value is out of range for the target type"}));
}

std::optional<UtcInstant> compute_signal_timeout(const std::optional<Duration>& timeout) {
  if (!timeout) return std::nullopt;
  return checked_wake_at(*timeout, UtcInstant::now());
}

std::optional<UtcInstant> compute_signal_timeout(const std::optional<Duration>& timeout, UtcInstant now) {
  if (!timeout) return std::nullopt;
  return checked_wake_at(*timeout, now);
}

}  // namespace tamzel::runtime::control_flow
