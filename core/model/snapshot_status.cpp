/*
 * Works out what a stored instance reports from its snapshot state alone. stored_status sends an
 * InProgress state to position_status, which turns signal, delay and fork positions into waiting
 * statuses. Every other state takes its own status from as_terminal_status. cancelled_status and
 * paused_status read the stored details only while the state still holds them, and fall back to
 * empty ones otherwise.
 */
#include "core/model/snapshot_status.hpp"

#include "core/base/overloaded.hpp"

namespace tamzel {

WorkflowStatus position_status(const ExecutionPosition& position) {
  using P = ExecutionPosition;
  return std::visit(Overloaded{
                        [](const P::AtSignal& p) -> WorkflowStatus {
                          return WorkflowStatus::AwaitingSignal{p.signal_id, p.signal_name, p.wake_at};
                        },
                        [](const P::AtDelay& p) -> WorkflowStatus {
                          return WorkflowStatus::Waiting{p.wake_at, p.delay_id};
                        },
                        [](const P::AtFork& p) -> WorkflowStatus {
                          // A fork wait is reported as Waiting with the fork's id in the delay_id
                          // field, so callers see it the same way as a delay wait.
                          return WorkflowStatus::Waiting{p.wake_at, p.fork_id};
                        },
                        [](const auto&) -> WorkflowStatus { return WorkflowStatus::InProgress{}; },
                    },
                    position.value());
}

StatusReport stored_status(const WorkflowSnapshotState& state) {
  if (const auto* in_progress = state.get_if<WorkflowSnapshotState::InProgress>()) {
    return {position_status(in_progress->position), std::nullopt};
  }
  std::optional<SharedBytes> output;
  if (const auto* completed = state.get_if<WorkflowSnapshotState::Completed>()) output = completed->final_output;
  // The dereference relies on as_terminal_status answering for every state but InProgress, and
  // InProgress has already returned above.
  return {*state.as_terminal_status(), std::move(output)};
}

WorkflowStatus cancelled_status(const WorkflowSnapshotState& state) {
  // For a state that is not Cancelled, the empty pair gives a status with neither a reason nor a
  // requester.
  auto details = state.cancellation_details().value_or(std::pair<std::optional<std::string>, std::optional<std::string>>{});
  return WorkflowStatus::Cancelled{std::move(details.first), std::move(details.second)};
}

WorkflowStatus paused_status(const WorkflowSnapshotState& state) {
  auto details = state.pause_details().value_or(std::pair<std::optional<std::string>, std::optional<std::string>>{});
  return WorkflowStatus::Paused{std::move(details.first), std::move(details.second)};
}

}  // namespace tamzel
