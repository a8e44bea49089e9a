#pragma once
// The mend of runs stored at a fork's join (PostgresBackend::mend_join_hints)
// with the number of marked runs one transaction takes as a parameter, for
// the programs that weigh one number against another.
#include <cstddef>
#include <vector>

#include "core/base/async.hpp"
#include "persistence/backend.hpp"
#include "postgres/backend.hpp"

namespace tamzel::postgres {

// How many marked runs one transaction of the mend takes at most: enough
// that the round trips of a transaction are spread over many runs, few
// enough that the rows it locks are let go of within milliseconds.
inline constexpr std::size_t kMendBatch = 256;

// PostgresBackend::mend_join_hints taking at most `batch` (at least one)
// marked runs a transaction.
Async<StoreResult<bool>> mend_join_hints_in_batches(PostgresBackend backend, std::vector<persistence::JoinHint> joins,
                                                    std::size_t batch);

}  // namespace tamzel::postgres
