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
// Kept per backend (its copies share it), in memory, for the life of the
// process: a process started afresh looks at every instance once.
#include <cstddef>
#include <map>
#include <mutex>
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

  // Sets the instance aside after `error`, when that is a fault of its own
  // (BackendError::storage_failed false), until a pause after `now` that
  // doubles with each further failure (an instance whose pause ran out an
  // hour before is forgotten, and starts again at the first). A failure of
  // the storage itself leaves it to the next look.
  void failed(const std::string& instance_id, const BackendError& error, UtcInstant now);
  // The instances set aside at `now`, for a look to leave out.
  std::vector<std::string> held_at(UtcInstant now) const;

 private:
  struct Entry {
    UtcInstant until;
    unsigned failures = 0;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tamzel::postgres
