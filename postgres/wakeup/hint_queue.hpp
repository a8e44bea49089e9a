#pragma once
// The bounded queue that decoded wake-up hints are offered to. The listener
// holds the sending end and never waits on it: a full queue drops the hint.
// The receiving end stays with the backend; nothing in the system takes
// hints out of it (workers find their tasks by polling), so once it is full
// it stays full.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "persistence/backend.hpp"

namespace tamzel::postgres::wakeup {

inline constexpr std::size_t kWakeupQueueCapacity = 16384;

enum class Offer : unsigned char { Queued, Full, ReceiverGone };

namespace detail {
struct HintQueueState {
  explicit HintQueueState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::deque<persistence::TaskWakeupHint> hints;
  const std::size_t capacity;
  bool receiver_gone = false;
};
}  // namespace detail

class HintSender;
class HintReceiver;

std::pair<HintSender, HintReceiver> hint_queue(std::size_t capacity = kWakeupQueueCapacity);

class HintSender {
 public:
  Offer offer(persistence::TaskWakeupHint hint) const;

 private:
  friend std::pair<HintSender, HintReceiver> hint_queue(std::size_t);
  explicit HintSender(std::shared_ptr<detail::HintQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HintQueueState> state_;
};

class HintReceiver {
 public:
  HintReceiver(HintReceiver&&) noexcept = default;
  HintReceiver& operator=(HintReceiver&&) noexcept = default;
  ~HintReceiver();

  std::optional<persistence::TaskWakeupHint> try_take() const;
  std::size_t size() const;

 private:
  friend std::pair<HintSender, HintReceiver> hint_queue(std::size_t);
  explicit HintReceiver(std::shared_ptr<detail::HintQueueState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::HintQueueState> state_;
};

}  // namespace tamzel::postgres::wakeup
