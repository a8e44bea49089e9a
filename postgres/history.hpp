#pragma once
// Reading a stored snapshot back and changing one inside a transaction.
//
// An instance's current state lives in two places: the history row at the
// version its snapshots row names (the blob, written with every task output
// emptied) and its completed task rows (the outputs). Reading puts the
// outputs back into the entries of the results map that exist.
//
// Versions start at 1 and advance by one per write: the single-statement
// save advances it inside its statement; a transactional writer locks the
// snapshots row, writes version v + 1 to it and one history row with
// v + 1, then commits. Both change the row under its row lock and history
// versions are unique per instance, so versions are gapless.
//
// Nothing here opens a span or logs: failures go back to the operation
// whose span reports them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/async.hpp"
#include "core/base/bytes.hpp"
#include "core/model/snapshot.hpp"
#include "persistence/backend.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres::history {

using TaskOutputs = std::vector<std::pair<TaskId, SharedBytes>>;

struct Locked {
  WorkflowSnapshot snapshot;  // outputs put back, payload copies read; no trace parent; nothing pending
  std::int32_t version = 0;
  persistence::Incarnation incarnation;  // the row's, set when it was inserted and never changed
  std::optional<Hash32> data_hash;  // the row's, naming the blob of `version`
  std::optional<std::string> trace_parent;  // the row's
};

// The instance's current state as one statement reads it, without a lock:
// its row's version and trace parent, the history blob of that version (none
// when the version has no history row) and the outputs of its completed
// task rows. One statement sees one committed state, where separate reads
// could straddle a write.
struct Current {
  std::string instance_id;
  std::int32_t version = 0;
  persistence::Incarnation incarnation;
  std::optional<Hash32> data_hash;
  std::optional<std::string> trace_parent;
  std::optional<Bytes> data;
  TaskOutputs outputs;
  // The copies a signal wait's payload is kept in (WorkflowSnapshot::
  // payload_copies): read by read_current alone, 0 elsewhere.
  std::size_t payload_copies = 0;
};

// None when the instance has no snapshots row.
Async<StoreResult<std::optional<Current>>> read_current(Pool& pool, std::string_view instance_id);

// For statements that read a current state beside other work: the query
// `outputs AS (...)` of instance $1, to be put among a WITH's queries, and
// the columns (seven, after the ones before them) of a current state over
// a snapshots row named `s`, which read that query.
std::string_view outputs_query();
std::string_view current_columns();
// The same columns, all NULL, for a row of a UNION that holds no state.
std::string_view null_current_columns();
// The current state in the seven columns from `first` of a row's first line.
StoreResult<Current> current_of(const QueryResult& row, int first, std::string_view instance_id);

// The snapshot a current state holds: its blob decoded, the outputs and
// the payload copies put back. A version without its history row (a row changed by hand) is a
// Backend error naming the version and the instance.
StoreResult<WorkflowSnapshot> snapshot_of(Current& current);

// Whether a lock waits for a row another transaction holds, or passes it
// over as if it were not there.
enum class RowWait : unsigned char { Block, SkipHeld };

// Locks the instance's snapshots row (FOR UPDATE) in the caller's
// transaction, until it ends, and returns the snapshot at the row's current
// version with that version. None when the instance has no row (or, with
// RowWait::SkipHeld, when another transaction holds it or its event gate:
// the caller then rolls back); a version without its history row is the
// error snapshot_of gives.
Async<StoreResult<std::optional<Locked>>> lock_snapshot_for_mutation(Connection& tx, std::string_view instance_id,
                                                                     RowWait wait = RowWait::Block);

// Locks the instance's snapshots row (FOR UPDATE) in the caller's
// transaction, until it ends, loading no state; whether the row exists.
// Both locks also take the instance's event gate shared (kEventGateArgs).
// Every transaction that writes an instance's rows takes this lock before
// any other row of the instance (its task rows, its request rows), so two of
// them never each hold a row the other waits for.
Async<StoreResult<bool>> lock_row(Connection& tx, std::string_view instance_id);

// The version a transactional writer gives its write: the locked one plus
// one. The column is a 32-bit integer, so at its top the instance can take
// no further version; wrapping round would give a negative version that
// sorts before every earlier one.
StoreResult<std::int32_t> next_version(std::string_view instance_id, std::int32_t locked);

// One history row.
Async<StoreStatus> append_history(Connection& tx, std::string_view instance_id, std::int32_t version,
                                  std::string_view status, const std::optional<TaskId>& current_task_id,
                                  const Bytes& data, const Hash32& data_hash);

// The outputs of the instance's completed task rows that carry one, in the
// order the database returns them.
Async<StoreResult<TaskOutputs>> fetch_task_outputs(Pool& pool, std::string_view instance_id);

// A stored task id must be the 32 bytes of a TaskId; anything else names
// the instance and the length found.
StoreResult<TaskId> stored_task_id(const Bytes& raw, std::string_view instance_id);

}  // namespace tamzel::postgres::history
