/*
 * A bounded queue of wake-up hints, whose sender and receiver share one mutex-guarded state; an
 * offer is refused rather than waiting when the queue is full.
 */
#include "postgres/wakeup/hint_queue.hpp"

namespace tamzel::postgres::wakeup {

std::pair<HintSender, HintReceiver> hint_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::HintQueueState>(capacity);
  return {HintSender(state), HintReceiver(state)};
}

Offer HintSender::offer(persistence::TaskWakeupHint hint) const {
  std::lock_guard lock(state_->mu);
  if (state_->receiver_gone) return Offer::ReceiverGone;
  if (state_->hints.size() >= state_->capacity) return Offer::Full;
  state_->hints.push_back(std::move(hint));
  return Offer::Queued;
}

// A moved-from receiver has no state. Marking the receiver gone makes later offers return
// ReceiverGone, and clearing frees the hints still queued.
HintReceiver::~HintReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  state_->hints.clear();
}

std::optional<persistence::TaskWakeupHint> HintReceiver::try_take() const {
  std::lock_guard lock(state_->mu);
  if (state_->hints.empty()) return std::nullopt;
  auto hint = std::move(state_->hints.front());
  state_->hints.pop_front();
  return hint;
}

std::size_t HintReceiver::size() const {
  std::lock_guard lock(state_->mu);
  return state_->hints.size();
}

}  // namespace tamzel::postgres::wakeup
