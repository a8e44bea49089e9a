#pragma once
// The bound on a connection's waits for the server's answer, kept by one
// timer that is armed at most once per bound rather than once per wait: a
// wait only notes its deadline, and the timer, when it fires, cuts a wait
// that is past its deadline (by cancelling the socket's waits), sleeps on
// until the deadline of a wait still within it, or stops when none is in
// progress. A healthy connection that answers quickly thus pays a clock
// reading per wait, not a timer.
#include <cstddef>
#include <memory>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/time/duration.hpp"
#include "postgres/client/deadline.hpp"

namespace tamzel::postgres {

// How long a statement that sent `carried` bytes (its text and parameters)
// may keep the server silent while the server shows it executing, when
// silence for `bound` is put to the server: the bound, and two seconds more
// for each whole MB (10^6 bytes) it carries. A stopped server process still
// shows its statement executing, so that showing alone cannot keep a call
// waiting for ever; but storing a large value keeps a healthy server silent
// for long: on a server held to a tenth of a core, 101 s for a statement of
// about 1 GB (a snapshot, which the server compresses fast), 122 s for one
// of 200 MB (a signal's payload as it is, which it compresses slowly). Two
// seconds per MB leave more than three times the slower. A statement that
// carries little is given up at the bound.
Duration executing_silence_limit(Duration bound, std::size_t carried);

class AnswerWatch {
 public:
  AnswerWatch(const boost::asio::any_io_executor& ex, Duration bound);
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;
  ~AnswerWatch();

  // A wait on `socket` begins: its pending waits are cancelled once it has
  // lasted the bound, or at `cut_at` when that comes sooner. `socket` must
  // outlive the wait or this watch.
  void begin(boost::asio::posix::stream_descriptor& socket, Deadline cut_at = Deadline::max());
  // The wait ended; true when the bound cut it short.
  bool end();

  Duration bound() const { return bound_; }

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);

  Duration bound_;
  // Shared with the timer's pending handler, which may run after this
  // object is gone.
  std::shared_ptr<State> state_;
};

}  // namespace tamzel::postgres
