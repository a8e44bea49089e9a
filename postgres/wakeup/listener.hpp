#pragma once
// The wake-up listener: a background task that subscribes to
// "tamzel_task_ready" and "tamzel_task_due", decodes each notification into
// a TaskWakeupHint and offers it to the wake-up queues of its subscribers,
// reconnecting with back-off when the server cannot be reached. Each time a
// session has subscribed (the first, or one replacing a lost one) the
// subscribers are told to look for work once, since what was announced
// before reached none of them. It runs on a thread of its own
// (listener_thread.hpp), started when the first worker subscribes (nothing
// else reads hints, so nothing else pays for a LISTEN session). No failure
// ends it; only its cancellation token does.
//
// Its connection is one of its own, opened with a pool's settings and
// session hook but outside every pool's max_connections: a subscription
// must not travel with a pooled connection to its next user, and a
// listener holding a pool slot for ever would starve a pool of one.
//
// Log events have the target tamzel_postgres::wakeup and belong to no span.
#include <cstddef>
#include <memory>

#include "core/base/async.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/wakeup/backoff.hpp"
#include "postgres/wakeup/cancel_token.hpp"
#include "postgres/wakeup/hint_queue.hpp"

namespace tamzel::postgres::wakeup {

struct ListenerSettings {
  BackoffPolicy backoff;  // of every connect cycle, started afresh each time
  std::size_t queue_capacity = kWakeupQueueCapacity;
  // How long the subscribed session may stay quiet before a round trip
  // (bounded by the pool's answer timeout) proves the server still there.
  // A channel may rightly be quiet for hours; a server that stopped
  // answering without closing the connection is noticed only this way.
  Duration liveness_check = Duration::from_secs(30);
};

// The listener task: connect cycles and receiving, until the token is
// cancelled; then "wakeup listener: exiting". Its sessions are opened with
// the settings and hook of `sessions`, under its acquire timeout.
Async<void> run_listener(PoolConfig sessions, std::shared_ptr<WakeupHub> hub, CancelToken token,
                         ListenerSettings settings = {});

// One connect cycle with a fresh back-off: a subscribed connection, or null
// when the token was cancelled first.
Async<std::unique_ptr<Connection>> connect_and_listen(const PoolConfig& sessions, const CancelToken& token,
                                                      const BackoffPolicy& backoff);

// Receives and offers hints until the token is cancelled (true: stop) or a
// receive error occurs (false: reconnect). A
// connection lost while waiting, or one that does not answer the round trip
// made after `liveness_check` of quiet, is replaced in place, without
// back-off; the notifications sent meanwhile are lost.
Async<bool> recv_until_error(std::unique_ptr<Connection>& conn, const PoolConfig& sessions, WakeupHub& hub,
                             const CancelToken& token,
                             Duration liveness_check = ListenerSettings{}.liveness_check);

// Waits the back-off's next delay unless the token ends the wait first;
// true when it did (or already had).
Async<bool> sleep_or_break(const CancelToken& token, Backoff& backoff);

}  // namespace tamzel::postgres::wakeup
