#include "postgres/client/answer_watch.hpp"

#include <algorithm>
#include <cstdint>

#include <boost/asio/steady_timer.hpp>

namespace tamzel::postgres {

namespace {
constexpr std::size_t kMegabyte = 1'000'000;
// The silence past the bound that each whole MB a statement carries buys it.
constexpr std::uint64_t kSecondsPerMegabyte = 2;
}  // namespace

Duration executing_silence_limit(Duration bound, std::size_t carried) {
  return bound.saturating_add(Duration::from_secs(kSecondsPerMegabyte * (carried / kMegabyte)));
}

struct AnswerWatch::State {
  State(const boost::asio::any_io_executor& ex, Clock::duration b) : timer(ex), bound(b) {}
  boost::asio::steady_timer timer;
  Clock::duration bound;
  Deadline deadline{};                                       // of the wait in progress
  boost::asio::posix::stream_descriptor* socket = nullptr;  // set while a wait is in progress
  // Counts the timer's waits: a handler whose wait was replaced by one for
  // a sooner deadline is not the timer's current one and does nothing.
  std::uint64_t armings = 0;
  bool armed = false;
  bool cut = false;
  bool closed = false;
};

AnswerWatch::AnswerWatch(const boost::asio::any_io_executor& ex, Duration bound)
    : bound_(bound), state_(std::make_shared<State>(ex, to_clock_duration(bound))) {}

AnswerWatch::~AnswerWatch() {
  state_->closed = true;
  state_->socket = nullptr;
  state_->timer.cancel();
}

void AnswerWatch::begin(boost::asio::posix::stream_descriptor& socket, Deadline cut_at) {
  const Clock::time_point now = Clock::now();
  // Either term may be far off; the sum stays in range (to_clock_duration
  // caps the bound at a century).
  state_->deadline = std::min(now + state_->bound, cut_at);
  state_->socket = &socket;
  state_->cut = false;
  // A timer set for a later deadline (that of an earlier, longer wait)
  // would cut this wait late: it is set anew.
  if (!state_->armed || state_->deadline < state_->timer.expiry()) arm(state_);
}

bool AnswerWatch::end() {
  state_->socket = nullptr;
  return state_->cut;
}

void AnswerWatch::arm(const std::shared_ptr<State>& state) {
  state->armed = true;
  const std::uint64_t arming = ++state->armings;
  // Setting the expiry cancels a wait still pending; its handler finds
  // itself replaced.
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state, arming](const boost::system::error_code&) {
    if (arming != state->armings) return;
    state->armed = false;
    // Gone, or no wait in progress: the next wait arms the timer again.
    if (state->closed || state->socket == nullptr) return;
    if (Clock::now() < state->deadline) {
      arm(state);
      return;
    }
    state->cut = true;
    boost::system::error_code ignored;
    state->socket->cancel(ignored);
  });
}

}  // namespace tamzel::postgres
