#pragma once
// Subscribing a connection to a notification channel. Notifications are then
// read with Connection::next_notification; a listening connection should be
// one of its own (Pool::open_dedicated), since a pooled one would carry the
// subscription to its next user.
#include <string_view>

#include "core/base/async.hpp"
#include "postgres/client/connection.hpp"

namespace tamzel::postgres {

// LISTEN with the channel as a quoted identifier.
Async<PgStatus> listen(Connection& conn, std::string_view channel);

}  // namespace tamzel::postgres
