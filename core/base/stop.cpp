#include "core/base/stop.hpp"

#include <atomic>
#include <chrono>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace tamzel {

namespace asio = boost::asio;

// What the runtime's handlers share; all but `requested` is touched on the
// runtime only.
struct Stop::State {
  explicit State(const asio::any_io_executor& ex) : runtime(ex) {}

  // Every listener hears the stop (or the end of the last hold).
  void tell_all();

  std::atomic<bool> requested{false};
  asio::any_io_executor runtime;
  // The ask has reached the runtime.
  bool heard = false;
  unsigned holds = 0;
  std::vector<std::shared_ptr<Listening::Listener>> listeners;
  // The waits of heard(), each ended when the ask arrives.
  std::vector<asio::steady_timer*> waiting;
};

struct Stop::Listening::Listener {
  Listener(const asio::any_io_executor& ex, Duration g) : grace(g), timer(ex) {}

  // The stop stands, and no hold: cut now, or once the grace is over.
  void hear(const std::shared_ptr<Listener>& self) {
    if (cut || done) return;
    if (grace.is_zero()) {
      emit_stop();
      return;
    }
    // A grace is a moment (a fraction of a second), far from the clock's range.
    timer.expires_after(std::chrono::seconds(grace.secs) + std::chrono::nanoseconds(grace.nanos));
    timer.async_wait([self, counting = ++grace_count](const boost::system::error_code& ec) {
      if (!ec && counting == self->grace_count) self->emit_stop();
    });
  }

  // A hold begins: the grace counting stops, and starts afresh once the last
  // hold ends. The count moves on as well, since a timer that has just run
  // out may already have queued its handler, which cancel() no longer stops.
  void halt_grace() {
    ++grace_count;
    timer.cancel();
  }

  void emit_stop() {
    if (cut || done) return;
    cut = true;
    signal.emit(asio::cancellation_type::terminal);
  }

  Duration grace;
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  // Which grace the timer counts; an older one's end cuts nothing.
  unsigned long grace_count = 0;
  bool cut = false;
  // The operation has ended: its slot is no longer to be signalled.
  bool done = false;
};

void Stop::State::tell_all() {
  // A copy: an emit may end an operation whose listener then leaves.
  for (const std::shared_ptr<Listening::Listener>& listener : std::vector(listeners)) listener->hear(listener);
}

Stop::Stop(const asio::any_io_executor& runtime) : state_(std::make_shared<State>(runtime)) {}

void Stop::request() const {
  if (state_->requested.exchange(true)) return;
  asio::post(state_->runtime, [state = state_] {
    state->heard = true;
    for (asio::steady_timer* wait : state->waiting) wait->cancel();
    if (state->holds == 0) state->tell_all();
  });
}

Async<void> Stop::heard() const {
  if (state_->heard) co_return;
  // Ended by the ask or by the caller's cancellation; the wait leaves the
  // list with its timer, however the coroutine ends.
  struct Listed {
    Listed(State& s, const asio::any_io_executor& ex) : state(s), wait(ex, asio::steady_timer::time_point::max()) {
      state.waiting.push_back(&wait);
    }
    ~Listed() { std::erase(state.waiting, &wait); }
    State& state;
    asio::steady_timer wait;
  } listed(*state_, co_await asio::this_coro::executor);
  auto [ended] = co_await listed.wait.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!state_->heard) throw boost::system::system_error(ended);
}

bool Stop::requested() const { return state_->requested.load(); }

Stop::Hold::Hold(std::shared_ptr<Stop::State> state) : state_(std::move(state)) {
  if (++state_->holds == 1 && state_->heard) {
    for (const std::shared_ptr<Listening::Listener>& listener : state_->listeners) listener->halt_grace();
  }
}

Stop::Hold::~Hold() {
  if (!state_) return;
  if (--state_->holds == 0 && state_->heard) state_->tell_all();
}

Stop::Hold Stop::hold() const { return Hold(state_); }

Stop::Listening::Listening(std::shared_ptr<State> state, const asio::any_io_executor& runtime, Duration grace)
    : state_(std::move(state)), listener_(std::make_shared<Listener>(runtime, grace)) {
  state_->listeners.push_back(listener_);
  if (state_->heard && state_->holds == 0) listener_->hear(listener_);
}

Stop::Listening::~Listening() {
  listener_->done = true;
  listener_->timer.cancel();
  std::erase(state_->listeners, listener_);
  if (outer_.is_connected()) outer_.clear();
}

bool Stop::Listening::cut() const { return listener_->cut; }

asio::cancellation_slot Stop::Listening::slot() const { return listener_->signal.slot(); }

void Stop::Listening::forward_from(asio::cancellation_slot outer) {
  if (!outer.is_connected()) return;
  outer_ = outer;
  outer_.assign([listener = listener_](asio::cancellation_type type) {
    if (!listener->done) listener->signal.emit(type);
  });
}

}  // namespace tamzel
