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
  // The flag goes up before the handler that cancels the timer is posted,
  // and both this check and that handler run on the listener's runtime, so
  // a wait that starts after the flag went up is never queued. The wait
  // ends either by that handler or because this coroutine lost a race
  // (`||`) to the operation it guards: then it returns at once. Waiting
  // again would make the runtime throw the lost race's cancellation, which
  // costs an exception per notification received.
  if (state->cancelled.load()) co_return;
  co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace tamzel::postgres::wakeup
