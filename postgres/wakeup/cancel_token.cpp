#include "postgres/wakeup/cancel_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzel::postgres::wakeup {

namespace asio = boost::asio;

CancelToken::State::State(const asio::any_io_executor& e) : ex(e), timer(e, asio::steady_timer::time_point::max()) {}

CancelToken::CancelToken(asio::any_io_executor ex) : state_(std::make_shared<State>(ex)) {}

void CancelToken::cancel() const {
  if (state_->cancelled.exchange(true)) return;
  // The timer belongs to the listener's runtime and may only be touched
  // there; the posted handler keeps the state alive until it has run.
  asio::post(state_->ex, [state = state_] { state->timer.cancel(); });
}

bool CancelToken::is_cancelled() const { return state_->cancelled.load(); }

Async<void> CancelToken::wait() const {
  auto state = state_;
  // A wait queued after the flag went up but before the posted handler ran
  // is woken by that handler; one queued after it never sees the flag
  // change, hence the loop.
  while (!state->cancelled.load()) {
    co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tamzel::postgres::wakeup
