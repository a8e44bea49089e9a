#pragma once
// A write the store failed, tried again. A worker's settle and a durable
// run's save each carry a body's result: dropped at the first failed write,
// the body runs again. So a failure of the storage itself (a session ended
// under the caller, a statement cancelled or timed out behind a lock, a
// server read-only for a moment) is tried again after a short pause that
// grows, on whatever connection the store gives then, for a bounded time.
// What differs between the two callers (how a pause is waited out, what
// ends the retries early, what is logged) they hand in; the pauses, the
// bound's clock and the judgement of each answer are this one loop.
#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend.hpp"
#include "runtime/async/clock.hpp"

namespace tamzel::runtime {

// Whether the same write may succeed on another attempt: the storage
// itself failed (BackendError::storage_failed).
bool worth_retrying(const BackendError& error);

// The pause before the `retry`-th attempt after the first: 50 ms, doubling
// with each retry up to 2 s.
Duration write_retry_pause(unsigned retry);

// How long a write is tried again where no lease bounds it: a worker whose
// claims have no lease, and a durable run, which holds none (as long as a
// worker's default lease).
inline constexpr Duration kWriteRetryWithoutLease = Duration::from_secs(300);

struct WriteRetry {
  // How long after the first failure the retries go on, on `clock` (a
  // durable run's, whose waits a stopped run ends), else on the steady
  // clock.
  Duration bound;
  Clock* clock = nullptr;
  // Waits out one pause (a stop may end it early, or end it by throwing).
  std::function<Async<void>(Duration)> pause;
  // Asked after each failed retry: true gives up at once. May be empty.
  std::function<bool()> stop_early;
  // Logs a retry about to be made, and the retries given up.
  std::function<void(unsigned retry, const BackendError& failure, Duration retry_in)> on_retry;
  std::function<void(unsigned attempts, const BackendError& failure)> on_give_up;

  // The attempts after a first `failure`: `attempt()` again after each
  // pause, while the store fails worth retrying and the bound allows. An
  // answer is handed to `verdict`, which says whether it stands (some T)
  // or is a failure after all (an error); none tries again as if failed
  // with the last failure. Any other error, or the last failure, is the
  // answer.
  template <class T, class Attempt, class Verdict>
  Async<persistence::StoreResult<T>> run(BackendError failure, const Attempt& attempt, const Verdict& verdict) const {
    const Elapsed elapsed(clock);
    for (unsigned retry = 1;; ++retry) {
      // A caller that stopped waiting (its wait on the store was cut) gets
      // the failure as it stands, never another attempt.
      if (stop_requested(co_await boost::asio::this_coro::cancellation_state)) co_return Err(std::move(failure));
      const Duration pause_for = write_retry_pause(retry);
      if (elapsed().saturating_add(pause_for) >= bound) co_return give_up(retry, std::move(failure));
      on_retry(retry, failure, pause_for);
      co_await pause(pause_for);
      persistence::StoreResult<T> answered = co_await attempt();
      if (answered) {
        persistence::StoreResult<std::optional<T>> judged = co_await verdict(*answered);
        if (judged && *judged) co_return std::move(**judged);
        if (!judged) answered = Err(std::move(judged).error());
      }
      if (answered) continue;
      if (!worth_retrying(answered.error())) co_return Err(std::move(answered).error());
      failure = std::move(answered).error();
      if (stop_early && stop_early()) co_return give_up(retry + 1, std::move(failure));
    }
  }

 private:
  // The time since it was made, on a clock or on the steady clock.
  class Elapsed {
   public:
    explicit Elapsed(Clock* clock);
    Duration operator()() const;

   private:
    Clock* clock_;
    UtcInstant on_clock_;
    std::chrono::steady_clock::time_point on_steady_;
  };

  Err<BackendError> give_up(unsigned attempts, BackendError failure) const {
    on_give_up(attempts, failure);
    return Err(std::move(failure));
  }
};

}  // namespace tamzel::runtime
