#include "postgres/wakeup/listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/log/log.hpp"
#include "postgres/client/listen.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres::wakeup {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr const char* kTarget = "tamzel_postgres::wakeup";

// The operation's result, or none when the token was cancelled before or
// while it ran (the operation is then cancelled too).
template <class T>
Async<std::optional<T>> unless_cancelled(const CancelToken& token, Async<T> op) {
  if (token.is_cancelled()) co_return std::nullopt;
  auto first = co_await (std::move(op) || token.wait());
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// A connection that went away under the wait (closed by the server, a
// broken pipe, a time-out) is simply replaced; a reset is reported, since it
// says something about the network worth a warning.
bool is_lost_connection(const PgError& error) {
  return error.kind == PgError::Kind::Io && error.message.find("reset") == std::string::npos;
}

// Subscribes the connection to the task-ready channel and the due one, in
// one statement: a session subscribed to one channel only would drop the
// other's announcements until the second LISTEN.
constexpr std::array<std::string_view, 2> kChannels{kTaskReadyChannel, kTaskDueChannel};
Async<PgStatus> listen_both(Connection& conn) { co_return co_await listen(conn, kChannels); }

// A session of the listener's own, outside every pool: a subscription must
// not travel with a pooled connection to its next user, and a session held
// for ever would starve a pool of one.
Async<PgResult<std::unique_ptr<Connection>>> open_own(const PoolConfig& sessions) {
  co_return co_await open_session_with_retries(sessions, deadline_after(sessions.acquire_timeout));
}

// A new connection, subscribed: the in-place replacement of a lost one.
// None when cancelled.
Async<std::optional<PgResult<std::unique_ptr<Connection>>>> resubscribe(const PoolConfig& sessions,
                                                                       const CancelToken& token) {
  auto opened = co_await unless_cancelled(token, open_own(sessions));
  if (!opened) co_return std::nullopt;
  if (!*opened) co_return std::move(*opened);
  std::unique_ptr<Connection> conn = std::move(**opened);
  auto subscribed = co_await unless_cancelled(token, listen_both(*conn));
  if (!subscribed) co_return std::nullopt;
  if (!*subscribed) co_return Err(std::move(*subscribed).error());
  co_return std::move(conn);
}

// The next notification. Each time the session has been quiet for
// `liveness_check` it must answer a round trip first; one that does not is
// a lost connection. The round trip repeats the LISTEN, which changes
// nothing on a subscribed session and leaves it showing as a listener.
Async<PgResult<Notification>> next_from_live_session(Connection& conn, Duration liveness_check) {
  while (true) {
    auto next = co_await conn.next_notification(deadline_after(liveness_check));
    if (!next) co_return Err(std::move(next).error());
    if (*next) co_return std::move(**next);
    if (auto alive = co_await listen_both(conn); !alive) co_return Err(std::move(alive).error());
  }
}

void offer(WakeupHub& hub, const Notification& notification) {
  auto hint = notification.channel == kTaskDueChannel ? decode_task_due_payload(notification.payload)
                                                       : decode_task_ready_payload(notification.payload);
  if (!hint) {
    TZ_EVENT(log::Level::Warn, kTarget, "wakeup listener: dropping unparseable hint", {"error", hint.error()},
             {"payload", notification.payload});
    return;
  }
  // Subscribers that are gone want nothing more: they are dropped without a
  // word. A full queue belongs to a worker busy with other work; it finds
  // this task at a later poll. Only the first hint a queue drops is
  // reported, until it has room again.
  if (hub.publish(*hint) > 0) {
    TZ_EVENT(log::Level::Warn, kTarget, "wakeup channel full, dropping hint; worker falls back to poll");
  }
}

}  // namespace

Async<bool> sleep_or_break(const CancelToken& token, Backoff& backoff) {
  const Duration delay = backoff.next();
  if (token.is_cancelled()) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor, to_clock_duration(delay));
  auto first = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || token.wait());
  co_return first.index() == 1;
}

Async<std::unique_ptr<Connection>> connect_and_listen(const PoolConfig& sessions, const CancelToken& token,
                                                      const BackoffPolicy& policy) {
  Backoff backoff(policy);
  while (true) {
    if (token.is_cancelled()) co_return nullptr;
    auto opened = co_await unless_cancelled(token, open_own(sessions));
    if (!opened) co_return nullptr;
    if (!*opened) {
      TZ_EVENT(log::Level::Warn, kTarget, "wakeup listener: connect failed, retrying",
               {"error", opened->error().display()});
      if (co_await sleep_or_break(token, backoff)) co_return nullptr;
      continue;
    }
    std::unique_ptr<Connection> conn = std::move(**opened);
    auto subscribed = co_await unless_cancelled(token, listen_both(*conn));
    if (!subscribed) co_return nullptr;
    if (!*subscribed) {
      TZ_EVENT(log::Level::Warn, kTarget, "wakeup listener: LISTEN failed, retrying",
               {"error", subscribed->error().display()});
      if (co_await sleep_or_break(token, backoff)) co_return nullptr;
      continue;  // the connection that would not subscribe is closed here
    }
    TZ_EVENT(log::Level::Debug, kTarget, "wakeup listener subscribed", {"channel", kTaskReadyChannel});
    co_return conn;
  }
}

Async<bool> recv_until_error(std::unique_ptr<Connection>& conn, const PoolConfig& sessions, WakeupHub& hub,
                             const CancelToken& token, Duration liveness_check) {
  while (true) {
    auto received = co_await unless_cancelled(token, next_from_live_session(*conn, liveness_check));
    if (!received) co_return true;
    if (*received) {
      offer(hub, **received);
      continue;
    }
    PgError error = std::move(*received).error();
    if (is_lost_connection(error)) {
      auto replaced = co_await resubscribe(sessions, token);
      if (!replaced) co_return true;
      if (*replaced) {
        conn = std::move(**replaced);
        hub.note_listening();
        continue;
      }
      error = std::move(*replaced).error();
    }
    TZ_EVENT(log::Level::Warn, kTarget, "wakeup listener: recv failed, reconnecting", {"error", error.display()});
    co_return false;
  }
}

Async<void> run_listener(PoolConfig sessions, std::shared_ptr<WakeupHub> hub, CancelToken token,
                         ListenerSettings settings) {
  while (true) {
    std::unique_ptr<Connection> conn = co_await connect_and_listen(sessions, token, settings.backoff);
    if (!conn) break;
    // Announcements made before the subscription reached nobody: the
    // workers look for work once now, so none of those tasks waits for a
    // tick.
    hub->note_listening();
    const bool stop = co_await recv_until_error(conn, sessions, *hub, token, settings.liveness_check);
    conn.reset();
    if (stop) break;
  }
  TZ_EVENT(log::Level::Debug, kTarget, "wakeup listener: exiting");
}

}  // namespace tamzel::postgres::wakeup
