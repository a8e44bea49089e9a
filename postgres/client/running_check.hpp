#pragma once
// What a server that has sent a connection nothing for a while is doing with
// that connection's session, asked on a short connection of its own. The
// server's silence alone cannot tell a busy server from a gone one: storing
// a value of a few hundred megabytes keeps a backend at work for minutes
// without a byte on the wire, just as a stopped server or a dropped network
// sends nothing.
#include <optional>
#include <string>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"
#include "postgres/client/connect_settings.hpp"

namespace tamzel::postgres {

enum class SessionActivity : unsigned char {
  // Executing the statement, not held up by another session (a lock, a
  // pinned buffer, a synchronous standby) nor by its client, and within
  // the longest run asked for. A server process that was stopped shows the
  // same, so this says the session may be at work, never that it is.
  Executing,
  // Between statements: done with ours, whose answer may still be on its
  // way, or not yet at it.
  Idle,
  // Anything else: held up, past the longest run, gone, hidden from us, or
  // the server could not be asked.
  Stuck,
};

// What the server that `settings` reach shows its session `pid` (of the same
// role and database) doing with `statement`. Stuck when the connection that
// asks is not opened within `within`, or its answer does not come within
// `within` more.
Async<SessionActivity> session_activity(ConnectSettings settings, int pid, std::string statement, Duration within,
                                        std::optional<Duration> longest_run);

}  // namespace tamzel::postgres
