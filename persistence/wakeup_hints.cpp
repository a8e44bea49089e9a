#include "persistence/wakeup_hints.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/model/current_task.hpp"
#include "persistence/due_time.hpp"

namespace tamzel::persistence {

namespace {

using detail::HintQueueState;

// Resumes the receiver's parked wait, if there is one; called with `mu`
// held, completed after it is released.
void wake(HintQueueState& state, std::unique_lock<std::mutex>& lock) {
  auto waiter = state.slot.take();
  lock.unlock();
  if (waiter) std::move(*waiter).complete({});
}

// The node an announcement names for an instance in progress: the task it
// stands at (current_task, a fork's join's included), or, at a delay or a
// signal wait, the task after it (the wait itself at the end of the
// workflow); none elsewhere.
std::optional<TaskId> announced_node(const ExecutionPosition& position) {
  if (const std::optional<TaskId> task = current_task(position)) return task;
  if (const auto* delay = position.get_if<ExecutionPosition::AtDelay>()) {
    return delay->next_task_id.value_or(delay->delay_id);
  }
  if (const auto* wait = position.get_if<ExecutionPosition::AtSignal>()) {
    return wait->next_task_id.value_or(wait->signal_id);
  }
  return std::nullopt;
}

}  // namespace

std::optional<TaskWakeupHint> wakeup_hint(const WorkflowSnapshot& snapshot, UtcInstant now) {
  const auto* in_progress = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!in_progress) return std::nullopt;
  const std::optional<UtcInstant> due = due_time(snapshot);
  const std::optional<TaskId> node = announced_node(in_progress->position);
  if (!node) return std::nullopt;
  if (current_task(in_progress->position)) {
    // A task whose result is the last recorded is done: its worker saves the
    // result before the save that ends the run, and announcing that first
    // save would send every other worker to look for work that is not there.
    if (in_progress->last_completed_task_id == *node) return std::nullopt;
    // Nor is a task whose next attempt is ahead anyone's to look for now.
    std::optional<UtcInstant> due_at = due && *due > now ? due : std::nullopt;
    return TaskWakeupHint{snapshot.instance_id, *node, snapshot.definition_hash, snapshot.task_tags, due_at};
  }
  if (!due) return std::nullopt;
  return TaskWakeupHint{snapshot.instance_id, *node, snapshot.definition_hash, snapshot.task_tags, due};
}

std::optional<TaskWakeupHint> unheld_hint(const WorkflowSnapshot& snapshot, UtcInstant now) {
  if (std::optional<TaskWakeupHint> hint = wakeup_hint(snapshot, now)) return hint;
  const auto* in_progress = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  const std::optional<TaskId> at = in_progress ? current_task(in_progress->position) : std::nullopt;
  if (!at) return std::nullopt;
  return TaskWakeupHint{snapshot.instance_id, *at, snapshot.definition_hash, snapshot.task_tags, std::nullopt};
}

std::optional<TaskWakeupHint> look_now_hint(const WorkflowSnapshot& snapshot, UtcInstant now) {
  const auto* in_progress = snapshot.state.get_if<WorkflowSnapshotState::InProgress>();
  if (!in_progress) return std::nullopt;
  const std::optional<TaskId> node = announced_node(in_progress->position);
  if (!node) return std::nullopt;
  return TaskWakeupHint{snapshot.instance_id, *node, snapshot.definition_hash, snapshot.task_tags, now};
}

std::pair<HintSender, HintReceiver> hint_queue(std::size_t capacity) {
  auto state = std::make_shared<HintQueueState>(capacity);
  return {HintSender(state), HintReceiver(state)};
}

Offer HintSender::offer(TaskWakeupHint hint) const {
  std::unique_lock lock(state_->mu);
  if (state_->receiver_gone) return Offer::ReceiverGone;
  if (state_->hints.size() >= state_->capacity) {
    return std::exchange(state_->dropping, true) ? Offer::Dropped : Offer::Full;
  }
  state_->dropping = false;
  state_->hints.push_back(std::move(hint));
  wake(*state_, lock);
  return Offer::Queued;
}

void HintSender::note_listening() const {
  std::unique_lock lock(state_->mu);
  if (state_->receiver_gone) return;
  state_->listening_anew = true;
  wake(*state_, lock);
}

bool HintSender::receiver_gone() const {
  std::lock_guard lock(state_->mu);
  return state_->receiver_gone;
}

HintReceiver::~HintReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_gone = true;
  state_->hints.clear();
  (void)state_->slot.take();
}

std::optional<TaskWakeupHint> HintReceiver::try_take() const {
  std::lock_guard lock(state_->mu);
  if (state_->hints.empty()) return std::nullopt;
  auto hint = std::move(state_->hints.front());
  state_->hints.pop_front();
  return hint;
}

bool HintReceiver::take_listening_anew() const {
  std::lock_guard lock(state_->mu);
  return std::exchange(state_->listening_anew, false);
}

std::size_t HintReceiver::size() const {
  std::lock_guard lock(state_->mu);
  return state_->hints.size();
}

Async<void> HintReceiver::ready() const {
  std::shared_ptr<HintQueueState> state = state_;
  const boost::asio::any_io_executor runtime = co_await boost::asio::this_coro::executor;
  // A named initiation, not a temporary: GCC 12 destroys a class temporary
  // of a co_await's full-expression twice.
  auto initiation = [state, runtime](auto handler) {
    std::unique_lock lock(state->mu);
    if (!state->hints.empty() || state->listening_anew) {
      lock.unlock();
      using Waiter = WaitSlot<>::Waiter;
      Waiter(Waiter::Handler(std::move(handler)), runtime).complete({});
      return;
    }
    state->slot.arm(std::move(handler), runtime,
                    abort_parked(std::weak_ptr<HintQueueState>(state), &HintQueueState::mu, &HintQueueState::slot));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, boost::asio::use_awaitable);
}

HintReceiver WakeupHub::subscribe(HintHeard heard) {
  auto [sender, receiver] = hint_queue(capacity_);
  Subscribers& subscribers = subscribers_.get();
  std::lock_guard lock(subscribers.mu);
  std::erase_if(subscribers.live, [](const Subscriber& s) { return s.queue.receiver_gone(); });
  subscribers.live.push_back(Subscriber{std::move(sender), std::move(heard)});
  return std::move(receiver);
}

void WakeupHub::note_listening() {
  Subscribers& subscribers = subscribers_.get();
  std::lock_guard lock(subscribers.mu);
  for (const Subscriber& subscriber : subscribers.live) subscriber.queue.note_listening();
}

bool WakeupHub::has_subscribers() const {
  Subscribers& subscribers = subscribers_.get();
  std::lock_guard lock(subscribers.mu);
  return !subscribers.live.empty();
}

std::size_t WakeupHub::publish(const TaskWakeupHint& hint) {
  Subscribers& subscribers = subscribers_.get();
  std::lock_guard lock(subscribers.mu);
  std::size_t full = 0;
  bool gone = false;
  for (const Subscriber& subscriber : subscribers.live) {
    if (subscriber.heard) subscriber.heard(hint);
    switch (subscriber.queue.offer(hint)) {
      case Offer::Full: ++full; break;
      case Offer::ReceiverGone: gone = true; break;
      case Offer::Queued:
      case Offer::Dropped: break;
    }
  }
  if (gone) std::erase_if(subscribers.live, [](const Subscriber& s) { return s.queue.receiver_gone(); });
  return full;
}

}  // namespace tamzel::persistence
