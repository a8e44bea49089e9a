#pragma once
// The moment a worker next looks for work by the clock: the earliest due
// time it knows of among the instances it may serve (a delay's wake time,
// a retry, a signal wait's timeout). The store answers it after every look
// that found nothing, and announcements of instances that start waiting
// meanwhile bring it forward. The poll interval stays the fallback.
#include <optional>

#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "runtime/worker/ticker.hpp"

namespace tamzel::runtime::worker {

class DueWake {
 public:
  // The pause before a look repeated at a due time that has come by this
  // process's clock but offered nothing, and the longest such pause.
  static constexpr Duration kFirstPause = Duration::from_millis(1);
  static constexpr Duration kLongestPause = Duration::from_secs(1);
  // A sleeping thread wakes a fraction of a millisecond after its timer,
  // which would add to every due time's wait: the timer is set this much
  // ahead, and the worker waits out the rest awake.
  static constexpr Duration kWakeAhead = Duration::from_nanos(500'000);

  // What the store answered after a look that found nothing: it replaces
  // whatever was known. An answer that has come already by `now` (the
  // store's clock runs ahead of this process's) is looked at again after a
  // pause that doubles while the answers stay so, instead of at once.
  void replace(std::optional<UtcInstant> due, UtcInstant now);
  // A due time announced meanwhile: the earlier of it and the one known.
  void learn(UtcInstant due);
  // Whether a known due time has come by `now`.
  bool has_come(UtcInstant now) const;

  // On the steady clock: when the timer is set for (`timer`) and when to
  // look (`look`), no later than kWakeAhead after it. The look is just
  // after the due time: stores keep times to the microsecond, and an
  // instance is due only once every reading of the clock says so.
  struct Wake {
    SteadyTime timer;
    SteadyTime look;
  };
  // None when no due time is known.
  std::optional<Wake> wake_at(UtcInstant utc_now, SteadyTime steady_now) const;

 private:
  std::optional<UtcInstant> due_;
  Duration pause_;
};

// Waits on the calling thread, awake, until `at`.
void wait_awake_until(SteadyTime at);

}  // namespace tamzel::runtime::worker
