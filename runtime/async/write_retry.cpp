/*
 * Supplies what WriteRetry::run relies on: which failures earn another attempt, the growing pause
 * before each one, and the elapsed time that is checked against the retry bound.
 */
#include "runtime/async/write_retry.hpp"

namespace tamzel::runtime {

namespace {

constexpr Duration kFirstWriteRetry = Duration::from_millis(50);
constexpr Duration kMaxWriteRetry = Duration::from_secs(2);

}  // namespace

bool worth_retrying(const BackendError& error) { return error.storage_failed(); }

Duration write_retry_pause(unsigned retry) { return doubling_pause(kFirstWriteRetry, retry, kMaxWriteRetry); }

WriteRetry::Elapsed::Elapsed(Clock* clock)
    : clock_(clock), on_clock_(clock ? clock->now() : UtcInstant()), on_steady_(std::chrono::steady_clock::now()) {}

Duration WriteRetry::Elapsed::operator()() const {
  // With a clock given, elapsed time follows that clock, so a durable run's own time bounds its
  // retries; otherwise it uses the steady clock, which never goes backwards.
  if (clock_ != nullptr) return clock_->now().duration_since(on_clock_);
  const auto spent = std::chrono::steady_clock::now() - on_steady_;
  return Duration::from_nanos(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(spent).count()));
}

}  // namespace tamzel::runtime
