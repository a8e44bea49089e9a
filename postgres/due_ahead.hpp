#pragma once
// The parked instance a worker will most likely move on at its next look by
// the clock: the earliest wait ahead among the instances it serves, when
// that is a delay or a signal wait nobody holds, read with its state when
// the worker asked for its next due time. Once it has come due, the
// worker's poll moves it on from that state, fenced by the version read,
// in one statement, instead of polling for it and reading it first.
//
// Only a hint: the fenced save writes nothing when the row has moved since,
// and the poll then looks as usual. Kept per worker filter (tags and
// definitions); each poll of that filter takes it out, used or not, so a
// hint never outlives the look it was read for. Beside it, when to look
// again for a request a poll of that filter had to pass over.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/snapshot.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend.hpp"

namespace tamzel::postgres {

struct ParkedAhead {
  UtcInstant due;  // by the database's clock
  std::int32_t version = 0;
  persistence::Incarnation incarnation;
  std::shared_ptr<WorkflowSnapshot> snapshot;  // outputs put back
};

class DueAhead {
 public:
  // The key of a worker's filter: its tags and its definitions (hex texts).
  static std::string key_of(const std::vector<std::string>& tags, const std::vector<std::string>& definitions);

  // Replaces what is kept for `key`; none forgets it.
  void keep(const std::string& key, std::optional<ParkedAhead> ahead);
  // What is kept for `key`, taken out.
  std::optional<ParkedAhead> take(const std::string& key);

  // When a worker of that filter looks again for a request its last poll
  // passed over (the instance's row held by another transaction): a poll
  // never waits for one instance, yet nothing else would announce the row
  // let go of. Each poll of the filter replaces it (none: nothing passed
  // over).
  void look_again(const std::string& key, std::optional<UtcInstant> at);
  std::optional<UtcInstant> look_again_at(const std::string& key);

 private:
  std::mutex mutex_;
  std::map<std::string, ParkedAhead, std::less<>> kept_;
  std::map<std::string, UtcInstant, std::less<>> again_;
};

}  // namespace tamzel::postgres
