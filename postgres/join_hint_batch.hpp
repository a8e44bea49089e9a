#pragma once
// One transaction of the mend of runs stored at a fork's join
// (join_hints.cpp): it locks a batch of marked runs, gives each the
// priority and tags of the join it stands at in a new version, and ends
// their marks, in a few statements for the whole batch.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/async.hpp"
#include "persistence/backend.hpp"
#include "postgres/pool/pool.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

// What every transaction of one pass looks for.
struct MarkedRuns {
  std::vector<DefinitionHash> definitions;  // those of the joins, once each
  std::vector<std::string> set_aside;       // instances this process passes over for now
  std::int64_t batch = 1;                   // the most runs one transaction meets
  const std::vector<persistence::JoinHint>* joins = nullptr;
};

// Which marked runs a transaction meets: the first `batch` in key order
// after a key, or the one run of a key.
enum class Meet : unsigned char { After, Only };

// What one transaction made of the runs it met.
struct Batch {
  std::vector<std::string> met;     // the marked runs met, in key order
  std::vector<std::string> locked;  // those of them it locked
  bool read = false;                // the runs were met: the statement that meets them answered
  bool held = false;                // a run met was held: by another transaction, or a live claim
  std::size_t mended = 0;
  // Runs left as they were for a fault of their own (a stored state that
  // does not decode, a new version too large to store), the others of the
  // batch mended all the same.
  std::vector<std::pair<std::string, BackendError>> failed;
};

// Meets marked runs of `runs` in one transaction, passing over those
// another transaction holds or a live claim holds, and mends every one
// it locks that stands at one of the joins, in progress or paused.
// `batch` is emptied first and filled as the transaction goes, so that an
// attempt made again starts afresh. A failed statement ends the
// transaction with nothing of it written; `batch` then says how far it
// came (whether the runs were met, and which were locked).
Async<StoreStatus> mend_batch(Pool& pool, const MarkedRuns& runs, Meet meet, const std::string& key, Batch& batch);

}  // namespace tamzel::postgres
