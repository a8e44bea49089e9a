#pragma once
// The instances a worker's looks have met failing by a fault of their own: a
// stored state that does not decode, a change to it that can never be
// stored. Such a failure answers the same at every look, so a look that met
// it once passes the instance over until a pause has run out (growing with
// each further failure), rather than paying its round trips and logging it
// again at every poll while the other instances wait. Only an instance's own
// fault sets it aside: a failure of the storage itself says nothing of the
// instance, and the next look tries it as usual.
//
// Two things end a pause early or mark its end. A write announced for the
// instance (a request, a signal, a move to ready work: whoever made it could
// read the instance, so it may have been mended) has it tried at the look the
// announcement wakes; and the end of a pause is a due time of the worker's
// (next_end), so that the instance is looked at then even by a worker that
// polls seldom. A failure at a look an announcement brought sets it aside
// again with the doubled pause, but is not named in the log again: the
// instance was named when it was set aside, and is again at the first
// failure after a pause has run out. An announcement never has it tried
// sooner than kShortestPause after its last failure, so that writes
// announcing it one after another (or a failed look's own announcement)
// cannot have it tried over and over.
//
// Kept per backend (its copies share it), in memory, for the life of the
// process: a process started afresh looks at every instance once.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend_error.hpp"

namespace tamzel::postgres {

class SetAside {
 public:
  // The first pause after a failure, and the longest one.
  static constexpr Duration kFirstPause = Duration::from_secs(60);
  static constexpr Duration kLongestPause = Duration::from_secs(3600);
  // The least time between two looks at an instance that failed.
  static constexpr Duration kShortestPause = Duration::from_secs(1);

  // `first_pause` replaces kFirstPause (see first_pause_from_environment).
  explicit SetAside(Duration first_pause = kFirstPause) : first_pause_(first_pause) {}

  // Sets the instance aside after `error`, when that is a fault of its own
  // (BackendError::storage_failed false), until a pause after `now` that
  // doubles with each further failure (an instance whose pause ran out an
  // hour before is forgotten, and starts again at the first); a failure of
  // the storage itself leaves it to the next look. Answers whether the
  // failure is to be named in the log: a failure of the storage, the first
  // one of the instance's own, or one met after its pause had run out; not
  // one met at a look that an announcement brought forward.
  bool failed(const std::string& instance_id, const BackendError& error, UtcInstant now);
  // A write announced for the instance, due at `due` (a request's, a
  // ready task's: when it was made): if it is set aside, it is looked at
  // again from then on, though no sooner than kShortestPause after its last
  // failure.
  void announced(const std::string& instance_id, UtcInstant due);
  // The instances set aside at `now`, for a look to leave out.
  std::vector<std::string> held_at(UtcInstant now) const;
  // The earliest moment after `now` at which an instance stops being set
  // aside; none when no pause runs.
  std::optional<UtcInstant> next_end(UtcInstant now) const;

 private:
  struct Entry {
    UtcInstant failed_at;
    // The end of the pause the last failure began, and when the instance
    // is looked at again: then, or sooner when a write for it was
    // announced.
    UtcInstant until;
    UtcInstant look_at;
    unsigned failures = 0;
  };
  const Duration first_pause_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

// The first pause of a backend's SetAside: kFirstPause, or for tests the
// milliseconds in TAMZEL_TEST_SET_ASIDE_PAUSE_MS, read as each backend is
// made (a worker's as it starts).
Duration first_pause_from_environment();

}  // namespace tamzel::postgres
