#pragma once
// Whether a server that has sent a connection nothing for a while is still
// executing that connection's statement, asked on a short connection of its
// own. The server's silence alone cannot tell a busy server from a gone one:
// storing a value of a few hundred megabytes keeps a backend at work for
// minutes without a byte on the wire, just as a stopped server or a dropped
// network sends nothing.
#include <optional>
#include <string>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"
#include "postgres/client/connect_settings.hpp"

namespace tamzel::postgres {

// True when the server that `settings` reach shows its session `pid` (of the
// same role and database) executing `statement`, not held up by another
// session (a lock, a pinned buffer, a synchronous standby) nor by its client,
// and, when `longest_run` is given, not for longer than that. False when it
// shows anything else, or cannot be asked: the connection is not opened
// within `within`, or its answer does not come within `within` more.
Async<bool> still_executing(ConnectSettings settings, int pid, std::string statement, Duration within,
                            std::optional<Duration> longest_run);

}  // namespace tamzel::postgres
