/*
 * Each wait first polls the borrowed descriptor with a zero timeout and returns Ready at once if
 * it is ready. Only otherwise does it queue an Asio reactor wait, raced against a steady timer
 * when a deadline is given. Waiting for Either is a race between a read wait and a write wait. Any
 * error code from the reactor, cancellation included, becomes Aborted, and a timer win becomes
 * TimedOut.
 */
#include "postgres/client/socket_wait.hpp"

#include <poll.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tamzel::postgres {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool wants(Readiness what, Readiness bit) {
  return (static_cast<unsigned char>(what) & static_cast<unsigned char>(bit)) != 0;
}

Async<boost::system::error_code> wait_one(asio::posix::stream_descriptor& socket,
                                          asio::posix::descriptor_base::wait_type type) {
  auto [ec] = co_await socket.async_wait(type, kTuple);
  co_return ec;
}

// Read, write or either, as the coroutine the deadline variant races.
Async<boost::system::error_code> wait_kind(asio::posix::stream_descriptor& socket, Readiness what) {
  using W = asio::posix::descriptor_base;
  if (what == Readiness::Read) co_return co_await wait_one(socket, W::wait_read);
  if (what == Readiness::Write) co_return co_await wait_one(socket, W::wait_write);
  // The || operator completes with whichever wait finishes first and cancels the other. Both
  // alternatives of the variant hold an error_code, so visit only pulls out the winner's.
  auto first = co_await (wait_one(socket, W::wait_read) || wait_one(socket, W::wait_write));
  co_return std::visit([](auto ec) { return ec; }, first);
}

}  // namespace

bool ready_now(int fd, Readiness what) {
  pollfd p{fd, 0, 0};
  if (wants(what, Readiness::Read)) p.events |= POLLIN;
  if (wants(what, Readiness::Write)) p.events |= POLLOUT;
  // Error and hang-up states count as ready: the next libpq call reports them.
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

Async<WaitOutcome> wait_socket(asio::posix::stream_descriptor& socket, Readiness what) {
  if (ready_now(socket.native_handle(), what)) co_return WaitOutcome::Ready;
  const auto ec = co_await wait_kind(socket, what);
  co_return ec ? WaitOutcome::Aborted : WaitOutcome::Ready;
}

Async<WaitOutcome> wait_socket(asio::posix::stream_descriptor& socket, Readiness what, Deadline deadline) {
  if (ready_now(socket.native_handle(), what)) co_return WaitOutcome::Ready;
  // A deadline already past gives TimedOut without arming a timer, but only after the readiness
  // check, so a socket that is ready still wins.
  if (Clock::now() >= deadline) co_return WaitOutcome::TimedOut;
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  auto first = co_await (wait_kind(socket, what) || timer.async_wait(kTuple));
  // A cancelled race ends both sides, the timer's too: that is no time-out.
  if (stop_requested(co_await asio::this_coro::cancellation_state)) co_return WaitOutcome::Aborted;
  // Index 1 means the timer finished first and the race cancelled the socket wait.
  if (first.index() == 1) co_return WaitOutcome::TimedOut;
  co_return std::get<0>(first) ? WaitOutcome::Aborted : WaitOutcome::Ready;
}

}  // namespace tamzel::postgres
