#pragma once
// The instants a parked run waits for: a delay's wake time and a signal
// wait's timeout, as stored in the parked position.
#include <optional>

#include "core/base/result.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::control_flow {

// The longest duration a wake time may be computed from: the largest signed
// 64-bit count of milliseconds.
inline constexpr Duration kMaxWakeDelay{9'223'372'036'854'775, 807'000'000};

// now + `duration`, exact to the nanosecond. A duration above kMaxWakeDelay
// is CannotResume("Source duration value is out of range for the target
// type"); a sum past the last supported instant saturates at that instant.
Result<UtcInstant, RuntimeError> compute_wake_at(Duration duration, UtcInstant now = UtcInstant::now());

// now + `timeout`, saturating like compute_wake_at; none without a timeout
// (the clock is then not read), and none for a timeout above kMaxWakeDelay
// (such a wait never times out). Never fails.
std::optional<UtcInstant> compute_signal_timeout(const std::optional<Duration>& timeout);
std::optional<UtcInstant> compute_signal_timeout(const std::optional<Duration>& timeout, UtcInstant now);

}  // namespace tamzel::runtime::control_flow
