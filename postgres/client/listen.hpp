#pragma once
// Subscribing a connection to a notification channel. Notifications are then
// read with Connection::next_notification; a listening connection should be
// one of its own (open_session), since a pooled one would carry the
// subscription to its next user.
#include <span>
#include <string_view>

#include "core/base/async.hpp"
#include "postgres/client/connection.hpp"

namespace tamzel::postgres {

// Like the connection's statements, a subscription owns its script from
// the call on: the channel names need not outlive the call.
//
// LISTEN with the channel as a quoted identifier.
Async<PgStatus> listen(Connection& conn, std::string_view channel);
// Every channel in one round trip and one transaction: the session is
// subscribed to all of them or to none, and while the statement runs the
// server shows it whole, so an observer never sees a session that listens
// to some channels only.
Async<PgStatus> listen(Connection& conn, std::span<const std::string_view> channels);

}  // namespace tamzel::postgres
