#pragma once
// The statements of task polling, as texts: the worker's poll (which may
// also claim its first task), the plain poll, the earliest due time, and
// the outputs of polled instances. Execution is task_polling.cpp's; the
// texts stand apart so that their plans can be looked at by themselves.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/time/duration.hpp"

namespace tamzel::postgres::poll_sql {

// The aging interval the stored ordering key is computed for (the
// workers'): a poll with it reads the poll index in key order.
inline constexpr Duration kStoredKeyAging = Duration::from_secs(300);

// What a polling statement's text depends on.
struct PollShape {
  bool tagged = false;       // the worker has tags
  bool definitions = false;  // a worker's poll: only these definitions, no blobs
  bool stored_key = true;    // ordered by the stored key (aging kStoredKeyAging)
  bool claiming = false;     // also claims the first row for the worker
  std::int64_t window = 1;   // the most candidate rows, written in

  friend auto operator<=>(const PollShape&, const PollShape&) = default;
};

// Parameters: $1 the window (bound, unused: it is written in), $2 the aging
// in seconds, then the tags when tagged, the definitions (hex texts) when
// given, the asking worker's id, for a claiming poll the lease, and the
// instances set aside (a text array), which no row names. Rows:
// instance id, position kind, current task, trace parent, definition hash,
// blob (plain poll only), a pending request nobody holds, failed here, the
// row's incarnation; a claiming poll then the claim's columns (the holder it took over from at
// kTakenOverFromColumn), the state columns from kClaimedStateColumn on (of
// the claimed row, or of a first row parked at a due delay or signal wait).
const std::string& poll_statement(const PollShape& shape);
inline constexpr int kTakenOverFromColumn = 14;
inline constexpr int kClaimedStateColumn = 15;

// The earliest wait still ahead, or end of a lease on an instance in
// progress: $1 this process's clock, $2 the definitions (hex texts), $3 the
// tags when tagged. No row when there is none; else its due time, and the
// instance id and the state columns (as history::current_columns) of an
// instance parked there that nobody holds or has asked anything of, NULL
// otherwise.
const std::string& next_due_statement(bool tagged);

// Whether a row that a worker's poll would take stands ready now, read
// without a lock: asked after a poll that offered nothing, it tells that
// the poll passed over a row another transaction held (or one that became
// ready since). $1 the definitions (hex texts), $2 the tags when tagged,
// then the instances set aside. One row of one boolean.
const std::string& ready_probe_statement(bool tagged);

// The completed outputs of the instances in $1 (a text array).
std::string_view outputs_statement();

}  // namespace tamzel::postgres::poll_sql
