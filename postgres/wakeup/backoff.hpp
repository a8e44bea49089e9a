#pragma once
// The listener's reconnect back-off: exponential from a first delay by a
// factor up to a cap, with jitter, and no limit on attempts or total time.
// Each wait handed out is the nominal delay plus up to one more nominal
// delay at random, so many backends that lost the same server do not come
// back in step; the next nominal delay grows from the previous nominal one,
// not from the jittered wait.
#include <functional>

#include "core/time/duration.hpp"

namespace tamzel::postgres::wakeup {

struct BackoffPolicy {
  Duration first = Duration::from_secs(5);
  float factor = 2.0f;
  Duration max = Duration::from_secs(60);
};

// A uniformly distributed fraction in [0, 1) from a per-thread generator
// seeded once.
double thread_random_fraction();

class Backoff {
 public:
  explicit Backoff(BackoffPolicy policy = {}, std::function<double()> random_fraction = thread_random_fraction);

  // The next wait; the default policy gives waits in [5, 10), [10, 20),
  // [20, 40), [40, 80), then [60, 120) seconds for ever.
  Duration next();

 private:
  BackoffPolicy policy_;
  Duration nominal_;
  std::function<double()> random_fraction_;
};

}  // namespace tamzel::postgres::wakeup
