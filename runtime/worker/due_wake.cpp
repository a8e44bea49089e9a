/*
 * Tracks the earliest known due time and turns it into steady-clock wake times, backing off when
 * the store keeps naming a time already past.
 */
#include "runtime/worker/due_wake.hpp"

#include <algorithm>
#include <thread>

namespace tamzel::runtime::worker {

namespace {

constexpr Duration kPastTheMicrosecond = Duration::from_nanos(1000);

}  // namespace

void DueWake::replace(std::optional<UtcInstant> due, UtcInstant now) {
  if (due && *due <= now) {
    // Successive past answers give pauses of 1, 2, 4 ms and so on, capped at 1 s; a future or
    // absent answer resets it to zero.
    pause_ = pause_.is_zero() ? kFirstPause : std::min(pause_.saturating_add(pause_), kLongestPause);
  } else {
    pause_ = Duration();
  }
  due_ = due;
}

void DueWake::learn(UtcInstant due) {
  if (!due_ || due < *due_) due_ = due;
}

bool DueWake::has_come(UtcInstant now) const { return due_ && *due_ <= now; }

std::optional<DueWake::Wake> DueWake::wake_at(UtcInstant utc_now, SteadyTime steady_now) const {
  if (!due_) return std::nullopt;
  if (*due_ <= utc_now) {
    const SteadyTime after_pause = steady_after(steady_now, pause_);
    return Wake{after_pause, after_pause};
  }
  // A due time 10 ms ahead gives a look at now plus 10.001 ms and a timer at now plus 9.501 ms.
  const Duration ahead = due_->duration_since(utc_now).saturating_add(kPastTheMicrosecond);
  return Wake{steady_after(steady_now, ahead.saturating_sub(kWakeAhead)), steady_after(steady_now, ahead)};
}

void wait_awake_until(SteadyTime at) {
  while (std::chrono::steady_clock::now() < at) std::this_thread::yield();
}

}  // namespace tamzel::runtime::worker
