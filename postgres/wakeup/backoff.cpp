#include "postgres/wakeup/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace tamzel::postgres::wakeup {

namespace {

// Nanoseconds as a double, saturated back into a Duration.
Duration from_nanos_f64(double ns) {
  if (!(ns > 0)) return Duration();
  constexpr double kMax = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  if (ns >= kMax) return Duration::from_nanos(std::numeric_limits<std::uint64_t>::max());
  return Duration::from_nanos(static_cast<std::uint64_t>(std::floor(ns)));
}

double as_nanos_f64(Duration d) { return static_cast<double>(d.as_nanos()); }

}  // namespace

double thread_random_fraction() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(generator);
}

Backoff::Backoff(BackoffPolicy policy, std::function<double()> random_fraction)
    : policy_(policy), nominal_(std::min(policy.first, policy.max)), random_fraction_(std::move(random_fraction)) {}

Duration Backoff::next() {
  const double nominal = as_nanos_f64(nominal_);
  const double fraction = std::clamp(random_fraction_(), 0.0, 1.0);
  // Strictly below one more nominal delay, whatever the rounding of the
  // product (or a generator straying out of [0, 1)) gives.
  Duration jitter = from_nanos_f64(nominal * fraction);
  if (!nominal_.is_zero() && jitter >= nominal_) jitter = nominal_.saturating_sub(Duration::from_nanos(1));
  const Duration wait = nominal_.saturating_add(jitter);
  nominal_ = std::min(from_nanos_f64(nominal * static_cast<double>(policy_.factor)), policy_.max);
  return wait;
}

}  // namespace tamzel::postgres::wakeup
