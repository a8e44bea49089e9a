#pragma once
// Waiting for libpq's socket to become readable or writable without owning
// it: libpq opens and closes its sockets itself, so the descriptor object
// only borrows the file descriptor and must be released (never closed)
// before libpq closes it.
//
// Asio registers descriptors edge-triggered: readiness that arrived before a
// wait was queued, and that a previous wait did not consume, produces no new
// edge. Each wait therefore first asks the kernel, without blocking, whether
// the socket is ready already, and only queues a wait when it is not.
#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/base/async.hpp"
#include "postgres/client/deadline.hpp"

namespace tamzel::postgres {

enum class Readiness : unsigned char { Read = 1, Write = 2, Either = 3 };

enum class WaitOutcome : unsigned char {
  Ready,     // the socket is ready for what was asked (or has an error state libpq will report)
  TimedOut,  // the deadline passed first
  Aborted,   // the wait was cancelled (its coroutine is being stopped) or the reactor failed
};

// Waits on a descriptor that stays registered for the connection's life.
// Unbounded by itself: its callers bound it (a connection's statements by
// their AnswerWatch, which cancels the wait).
Async<WaitOutcome> wait_socket(boost::asio::posix::stream_descriptor& socket, Readiness what);
// The same with a deadline of its own.
Async<WaitOutcome> wait_socket(boost::asio::posix::stream_descriptor& socket, Readiness what,
                               Deadline deadline);

// True when the descriptor is ready now for what was asked (non-blocking).
bool ready_now(int fd, Readiness what);

}  // namespace tamzel::postgres
