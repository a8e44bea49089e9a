#pragma once
// One attempt of a write, as its announcements see it. A write whose
// announcement the server refused (its NOTIFY queue full) is made again
// with none: every announcement a write sends is built through the
// builders of payload.hpp, which ask the attempt entered on this thread
// whether to leave it out, and note that one was sent.
//
// The attempt is entered around each resumption of the write's coroutine
// (run_scoped), never held across a wait, so that other writes the same
// thread drives meanwhile are not affected.
#include "core/base/async.hpp"
#include "core/base/scoped_executor.hpp"

namespace tamzel::postgres::wakeup {

struct Attempt {
  // Whether the write goes without its announcements.
  bool quiet = false;
  // Whether any announcement was built for the write while not quiet.
  bool announced = false;
};

// The scope of one attempt (see core/base/scoped_executor.hpp).
struct AttemptScope {
  Attempt* attempt;

  class Entered {
   public:
    explicit Entered(Attempt* attempt);
    Entered(const Entered&) = delete;
    Entered& operator=(const Entered&) = delete;
    ~Entered();

   private:
    Attempt* previous_;
  };

  Entered enter() const { return Entered(attempt); }
  friend bool operator==(const AttemptScope& a, const AttemptScope& b) noexcept { return a.attempt == b.attempt; }
};

// The attempt entered on this thread; none outside every attempt (a write
// then announces as always).
Attempt* current_attempt();

// Awaits `write` as `attempt`.
template <class T>
Async<T> as_attempt(Attempt& attempt, Async<T> write) {
  return run_scoped(AttemptScope{&attempt}, std::move(write));
}

}  // namespace tamzel::postgres::wakeup
