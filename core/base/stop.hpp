#pragma once
// A stop that any thread may ask for (a Ctrl-C of a durable run, a worker's
// shutdown(), the program's end), heard at once by the operations run under
// it on one runtime, whatever they wait for.
//
// An operation run under a stop (Stop::run) is cancelled, by terminal
// cancellation on its slot, as soon as the stop is asked for: the wait it is
// in ends there and then, be it a timer's, a socket's or a hand-over's (a
// pool's wait for a session, a connection attempt, a statement in flight, a
// retry's pause). Every wait of ours on the store takes that cancellation
// for the end, never for one more failure to try again, and every later
// co_await of the operation throws (Asio's throw_if_cancelled), so it cannot
// go on to write anything. Whatever the operation answered then, its caller
// gets Stopped instead: an answer made under a cancelled wait says nothing.
//
// A part whose answer must not be lost to a stop (a worker's settle of a
// body's result in hand, its look for work, which may have claimed tasks
// the worker must let go of) runs with a grace: it is cancelled only once the
// stop has stood that long, counted from the latest of the ask, the part's
// start and the end of a hold. A hold (a task body, which is never cut)
// keeps everything run under the stop from being cancelled while it lasts,
// whenever the stop was heard: a grace already counting when it begins
// stops counting, and starts afresh at the hold's end.
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

// What Stop::run throws in place of the answer of an operation it stopped.
struct Stopped : std::exception {
  const char* what() const noexcept override { return "the operation was stopped by its caller"; }
};

class Stop {
  struct State;

 public:
  // A stop heard on `runtime`, which must outlive every ask (request posts
  // to it).
  explicit Stop(const boost::asio::any_io_executor& runtime);

  // Any thread; never waits. Later calls do nothing more.
  void request() const;
  // Any thread.
  bool requested() const;
  // Completes once the ask has reached the runtime (at once if it had);
  // on the runtime only.
  Async<void> heard() const;

  // Runs `op` on the calling coroutine's runtime (the stop's) and answers
  // what it answers, unless the stop cut it (see above): Stopped then, also
  // when the stop had been asked for before and `grace` is zero, without
  // starting it. The caller's own cancellation reaches `op` as well.
  template <class T>
  Async<T> run(Async<T> op, Duration grace = {}) const;

  // Keeps every operation run under the stop from being cancelled while it
  // lives; made and dropped on the runtime.
  class Hold {
   public:
    Hold(Hold&&) noexcept = default;
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    friend class Stop;
    explicit Hold(std::shared_ptr<Stop::State> state);
    std::shared_ptr<Stop::State> state_;
  };
  Hold hold() const;

 private:
  // One operation run under the stop; touched on the runtime only.
  class Listening {
   public:
    Listening(std::shared_ptr<State> state, const boost::asio::any_io_executor& runtime, Duration grace);
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

    // Whether the stop has cancelled the operation (or would have, had it
    // started).
    bool cut() const;
    boost::asio::cancellation_slot slot() const;
    // Passes a cancellation of the awaiting coroutine on to the operation.
    void forward_from(boost::asio::cancellation_slot outer);

    struct Listener;

   private:
    std::shared_ptr<State> state_;
    std::shared_ptr<Listener> listener_;
    boost::asio::cancellation_slot outer_;
  };

  std::shared_ptr<State> state_;
};

template <class T>
Async<T> Stop::run(Async<T> op, Duration grace) const {
  const boost::asio::any_io_executor runtime = co_await boost::asio::this_coro::executor;
  Listening listening(state_, runtime, grace);
  if (listening.cut()) throw Stopped();
  const boost::asio::cancellation_state own = co_await boost::asio::this_coro::cancellation_state;
  listening.forward_from(own.slot());
  // The operation runs as a coroutine of its own, so that the stop's
  // cancellation reaches whatever it waits for and nothing of the caller's.
  constexpr bool kVoid = std::is_void_v<T>;
  std::optional<std::conditional_t<kVoid, std::monostate, T>> answer;
  std::exception_ptr failure;
  try {
    if constexpr (kVoid) {
      auto spawned = boost::asio::co_spawn(
          runtime, std::move(op), boost::asio::bind_cancellation_slot(listening.slot(), boost::asio::use_awaitable));
      co_await std::move(spawned);
      answer.emplace();
    } else {
      auto spawned = boost::asio::co_spawn(runtime, detail::boxed(std::move(op)),
                                             boost::asio::bind_cancellation_slot(listening.slot(), boost::asio::use_awaitable));
      answer = co_await std::move(spawned);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (listening.cut()) throw Stopped();
  if (failure) std::rethrow_exception(failure);
  if constexpr (!kVoid) co_return std::move(*answer);
}

}  // namespace tamzel
