/*
 * Holds one pending command and both ends' closed flags under a mutex, with one slot for the
 * loop's parked wait. Senders record a command or the closing, ask for the stop, then complete the
 * parked wait outside the lock. ready completes at once when news is there, else parks;
 * try_receive then takes it.
 */
#include "runtime/worker/command_channel.hpp"

#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/worker/ticker.hpp"

namespace tamzel::runtime::worker {

std::shared_ptr<CommandChannel> CommandChannel::make(const boost::asio::any_io_executor& runtime) {
  std::shared_ptr<CommandChannel> channel(new CommandChannel(runtime));
  channel->self_ = channel;
  return channel;
}

bool CommandChannel::try_send(WorkerCommand command) {
  {
    std::lock_guard lock(mu_);
    // A second command while one still waits is refused, not queued.
    if (receiving_closed_ || command_) return false;
    command_ = command;
    stop_locked();
  }
  // wake takes mu_ itself, so it runs only after the lock above is released.
  wake();
  return true;
}

void CommandChannel::close_sending() {
  {
    std::lock_guard lock(mu_);
    sending_closed_ = true;
    stop_locked();
  }
  wake();
}

void CommandChannel::stop_locked() const {
  // The loop's runtime lives at least as long as its receiving end, which
  // closes under the same lock.
  if (!receiving_closed_) stop_.request();
}

void CommandChannel::wake() {
  std::unique_lock lock(mu_);
  // With no loop parked the slot is empty and nothing is completed.
  auto waiter = slot_.take();
  lock.unlock();
  if (waiter) std::move(*waiter).complete({});
}

bool CommandChannel::has_news() {
  std::lock_guard lock(mu_);
  return has_news_locked();
}

CommandChannel::Received CommandChannel::try_receive() {
  std::lock_guard lock(mu_);
  if (command_) {
    // Clearing the command frees the slot for the next send; a waiting command is reported before
    // Closed.
    command_.reset();
    return Received::Command;
  }
  return sending_closed_ ? Received::Closed : Received::Nothing;
}

Async<void> CommandChannel::ready() {
  std::shared_ptr<CommandChannel> self = self_.lock();
  const boost::asio::any_io_executor runtime = co_await boost::asio::this_coro::executor;
  // A named initiation, not a temporary: GCC 12 destroys a class temporary
  // of a co_await's full-expression twice.
  auto initiation = [self, runtime](auto handler) {
    std::unique_lock lock(self->mu_);
    // Checked under the lock senders use, so a send cannot slip between this check and arming the
    // slot unseen.
    if (self->has_news_locked()) {
      lock.unlock();
      using Waiter = WaitSlot<>::Waiter;
      Waiter(Waiter::Handler(std::move(handler)), runtime).complete({});
      return;
    }
    self->slot_.arm(std::move(handler), runtime,
                    abort_parked(std::weak_ptr<CommandChannel>(self), &CommandChannel::mu_,
                                 &CommandChannel::slot_));
  };
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      initiation, boost::asio::use_awaitable);
}

void CommandChannel::close_receiving() {
  std::lock_guard lock(mu_);
  receiving_closed_ = true;
  command_.reset();
  (void)slot_.take();
}

Async<bool> command_within(const CommandReceiver& commands, Duration span) {
  using boost::asio::experimental::awaitable_operators::operator||;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, steady_span(span));
  auto raced = co_await (commands.ready() || timer.async_wait(boost::asio::use_awaitable));
  // Index 0 means ready won, which a closed sending end also causes; the losing wait is cancelled.
  co_return raced.index() == 0;
}

}  // namespace tamzel::runtime::worker
