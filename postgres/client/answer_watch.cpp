#include "postgres/client/answer_watch.hpp"

#include <boost/asio/steady_timer.hpp>

namespace tamzel::postgres {

struct AnswerWatch::State {
  State(const boost::asio::any_io_executor& ex, Clock::duration b) : timer(ex), bound(b) {}
  boost::asio::steady_timer timer;
  Clock::duration bound;
  Deadline deadline{};                                       // of the wait in progress
  boost::asio::posix::stream_descriptor* socket = nullptr;  // set while a wait is in progress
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

void AnswerWatch::begin(boost::asio::posix::stream_descriptor& socket) {
  state_->deadline = Clock::now() + state_->bound;
  state_->socket = &socket;
  state_->cut = false;
  if (!state_->armed) arm(state_);
}

bool AnswerWatch::end() {
  state_->socket = nullptr;
  return state_->cut;
}

void AnswerWatch::arm(const std::shared_ptr<State>& state) {
  state->armed = true;
  state->timer.expires_at(state->deadline);
  state->timer.async_wait([state](const boost::system::error_code&) {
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
