/*
 * Keeps the state of only one instance at a time under a mutex: remembering replaces whatever
 * instance was held, while recall and forget act only when the id matches the one held.
 */
#include "postgres/recent_state.hpp"

namespace tamzel::postgres {

void RecentState::remember(std::string_view instance_id, StoredState state) {
  std::lock_guard lock(mutex_);
  instance_id_ = instance_id;
  state_ = std::move(state);
}

std::optional<StoredState> RecentState::recall(std::string_view instance_id) const {
  std::lock_guard lock(mutex_);
  if (!state_ || instance_id_ != instance_id) return std::nullopt;
  return state_;
}

void RecentState::forget(std::string_view instance_id) {
  std::lock_guard lock(mutex_);
  if (instance_id_ == instance_id) state_.reset();
}

}  // namespace tamzel::postgres
