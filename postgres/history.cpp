#include "postgres/history.hpp"

#include <algorithm>
#include <limits>

#include "core/base/try.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/snapshot_blob.hpp"

namespace tamzel::postgres::history {

namespace {

// The row, then the instance's event gate shared (see kEventGateArgs): the
// gate is taken in the outer query, on the row the materialized lock
// yields, so never before the row lock and never while waiting for it.
// Passing over a row another transaction holds yields no row at all; a
// gate another transaction holds (a send buffering an event) is passed over
// the same way, its try-lock answering false in the last column, so that a
// look that never waits for a row never waits at a gate either.
constexpr std::string_view kLockRow = R"sql(
WITH locked AS MATERIALIZED (
SELECT history_version, data_hash, trace_parent, payload_copies, incarnation FROM tamzel_workflow_snapshots
WHERE instance_id = $1
FOR UPDATE{skip}
)
SELECT history_version, data_hash, trace_parent, payload_copies, incarnation, {gated}
FROM locked)sql";
constexpr int kIncarnationColumn = 4;
constexpr int kGatedColumn = 5;

const std::string& lock_row_statement(RowWait wait = RowWait::Block) {
  static const auto text = [](std::string_view skip, std::string_view gated) {
    std::string out = replaced_everywhere(kLockRow, "{gated}", gated);
    out = replaced_everywhere(out, "{gate}", kEventGateArgs);
    return replaced_everywhere(out, "{skip}", skip);
  };
  static const std::string blocking = text("", "TRUE, pg_advisory_xact_lock_shared({gate})");
  static const std::string skipping = text(" SKIP LOCKED", "pg_try_advisory_xact_lock_shared({gate})");
  return wait == RowWait::Block ? blocking : skipping;
}

// The outputs of an instance's completed task rows, for the other stores'
// statements that read a state (see outputs_query and current_columns).
constexpr std::string_view kOutputsQuery = R"sql(
outputs AS (
SELECT task_id, output FROM tamzel_workflow_tasks
WHERE instance_id = $1
AND status = 'completed'
AND output IS NOT NULL
))sql";
// Every read of a state gives the outputs of its completed task rows as
// two arrays built from the same rows in task id order.
constexpr std::string_view kOutputArrays = R"sql(
COALESCE((SELECT array_agg(task_id ORDER BY task_id) FROM outputs),
ARRAY[]::bytea[]) AS task_ids,
COALESCE((SELECT array_agg(output  ORDER BY task_id) FROM outputs),
ARRAY[]::bytea[]) AS outputs)sql";
// The columns of a current state, over a row `s` of the snapshots table.
constexpr std::string_view kCurrentColumns = R"sql(
s.history_version, s.data_hash, s.trace_parent,
(SELECT data FROM tamzel_workflow_snapshot_history h
WHERE h.instance_id = $1 AND h.version = s.history_version) AS data,{arrays},
s.incarnation)sql";

// The blob of version $2 and the outputs, under a lock taken before.
constexpr std::string_view kLockedState = R"sql(
WITH {outputs}
SELECT
(SELECT data FROM tamzel_workflow_snapshot_history
WHERE instance_id = $1 AND version = $2) AS data,{arrays})sql";

// The row's version, blob hash and trace parent, the blob of that version
// and the outputs; and the copies a signal wait's payload is kept in.
constexpr std::string_view kCurrent = R"sql(
WITH {outputs}
SELECT {current}, s.payload_copies
FROM tamzel_workflow_snapshots s
WHERE s.instance_id = $1)sql";

// The payload copies a row holds: none where it holds no count (a row saved
// before the column existed).
std::size_t stored_copies(const std::optional<std::int32_t>& column) {
  return static_cast<std::size_t>(std::max(column.value_or(0), 0));
}

// `text` with the shared pieces put in: "{outputs}" the outputs query,
// "{current}" the current state's columns, "{arrays}" the output arrays.
std::string with_state_parts(std::string_view text) {
  const std::string current = replaced_everywhere(kCurrentColumns, "{arrays}", kOutputArrays);
  std::string out = replaced_everywhere(text, "{outputs}", kOutputsQuery);
  out = replaced_everywhere(out, "{current}", current);
  return replaced_everywhere(out, "{arrays}", kOutputArrays);
}

const std::string& current_columns_text() {
  static const std::string text = with_state_parts("{current}");
  return text;
}

const std::string& locked_state_statement() {
  static const std::string text = with_state_parts(kLockedState);
  return text;
}

const std::string& current_statement() {
  static const std::string text = with_state_parts(kCurrent);
  return text;
}

constexpr std::string_view kAppend = R"sql(
INSERT INTO tamzel_workflow_snapshot_history
(instance_id, version, status, current_task_id, data, data_hash)
VALUES ($1, $2, $3, $4, $5, $6))sql";

// The outputs alone, one row per task.
constexpr std::string_view kOutputs = R"sql(
WITH {outputs}
SELECT task_id, output FROM outputs)sql";

const std::string& outputs_statement() {
  static const std::string text = with_state_parts(kOutputs);
  return text;
}

// The task ids and outputs of the two arrays of a state read
// (columns `ids` and `ids` + 1), paired by position; both are built from the
// same rows in the same order, and pairing stops at the end of the shorter.
// Every save writes the history row of the version it gives the snapshots
// row, so a version without one was not written by this system: stored data
// that cannot be read back, the instance's fault and not the storage's, which
// no later attempt mends.
BackendError missing_version(std::string_view instance_id, std::int32_t version) {
  return BackendError::serialization("history version " + std::to_string(version) + " of instance " +
                                     std::string(instance_id) + " is missing");
}

StoreResult<TaskOutputs> paired_outputs(const QueryResult& row, int ids, std::string_view instance_id) {
  TAMZEL_TRY_ASSIGN(std::vector<Bytes> task_ids, column<std::vector<Bytes>>(row, 0, ids));
  TAMZEL_TRY_ASSIGN(std::vector<Bytes> outputs, column<std::vector<Bytes>>(row, 0, ids + 1));
  TaskOutputs pairs;
  const std::size_t n = std::min(task_ids.size(), outputs.size());
  pairs.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    TAMZEL_TRY_ASSIGN(TaskId id, stored_task_id(task_ids[i], instance_id));
    pairs.emplace_back(id, share(std::move(outputs[i])));
  }
  return pairs;
}

}  // namespace

StoreResult<TaskId> stored_task_id(const Bytes& raw, std::string_view instance_id) {
  // Stored data that cannot be read back, as a missing version is.
  if (raw.size() != 32) {
    return Err(BackendError::serialization("tamzel_workflow_tasks.task_id for instance " + std::string(instance_id) +
                                           " is " + std::to_string(raw.size()) + " bytes (expected 32)"));
  }
  Hash32::Bytes32 bytes;
  std::copy(raw.begin(), raw.end(), bytes.begin());
  return TaskId(Hash32(bytes));
}

StoreResult<std::int32_t> next_version(std::string_view instance_id, std::int32_t locked) {
  constexpr std::int32_t kTop = std::numeric_limits<std::int32_t>::max();
  if (locked == kTop) {
    return Err(BackendError::backend("history version of instance " + std::string(instance_id) +
                                     " cannot advance past " + std::to_string(kTop)));
  }
  return locked + 1;
}

Async<StoreResult<bool>> lock_row(Connection& tx, std::string_view instance_id) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on(tx, lock_row_statement(), Params(instance_id)));
  co_return row.rows() > 0;
}

Async<StoreResult<std::optional<Locked>>> lock_snapshot_for_mutation(Connection& tx, std::string_view instance_id,
                                                                     RowWait wait) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on(tx, lock_row_statement(wait), Params(instance_id)));
  if (row.rows() == 0) co_return std::optional<Locked>();
  TAMZEL_CO_TRY_ASSIGN(const bool gated, column<bool>(row, 0, kGatedColumn));
  if (!gated) co_return std::optional<Locked>();
  TAMZEL_CO_TRY_ASSIGN(const std::int32_t version, column<std::int32_t>(row, 0, 0));
  TAMZEL_CO_TRY_ASSIGN(const std::optional<Hash32> data_hash, column<std::optional<Hash32>>(row, 0, 1));
  TAMZEL_CO_TRY_ASSIGN(std::optional<std::string> trace_parent, column<std::optional<std::string>>(row, 0, 2));
  TAMZEL_CO_TRY_ASSIGN(const std::optional<std::int32_t> payload_copies, column<std::optional<std::int32_t>>(row, 0, 3));
  TAMZEL_CO_TRY_ASSIGN(const std::int64_t incarnation, column<std::int64_t>(row, 0, kIncarnationColumn));

  TAMZEL_CO_TRY_ASSIGN(QueryResult state, co_await run_on(tx, locked_state_statement(), Params(instance_id, version)));
  TAMZEL_CO_TRY_ASSIGN(std::optional<Bytes> data, column<std::optional<Bytes>>(state, 0, 0));
  if (!data) co_return Err(missing_version(instance_id, version));
  TAMZEL_CO_TRY_ASSIGN(TaskOutputs pairs, paired_outputs(state, 1, instance_id));
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, decode_snapshot(*data));
  snapshot.hydrate_task_outputs(std::move(pairs));
  snapshot.payload_copies = stored_copies(payload_copies);
  co_return std::optional<Locked>(Locked{std::move(snapshot), version, persistence::Incarnation(incarnation), data_hash,
                                         std::move(trace_parent)});
}

std::string_view outputs_query() { return kOutputsQuery; }

std::string_view current_columns() { return current_columns_text(); }

std::string_view null_current_columns() {
  return "NULL::integer, NULL::bytea, NULL::text, NULL::bytea, NULL::bytea[], NULL::bytea[], NULL::bigint";
}

StoreResult<Current> current_of(const QueryResult& row, int first, std::string_view instance_id) {
  Current current;
  current.instance_id = std::string(instance_id);
  TAMZEL_TRY_ASSIGN(current.version, column<std::int32_t>(row, 0, first));
  TAMZEL_TRY_ASSIGN(current.data_hash, column<std::optional<Hash32>>(row, 0, first + 1));
  TAMZEL_TRY_ASSIGN(current.trace_parent, column<std::optional<std::string>>(row, 0, first + 2));
  TAMZEL_TRY_ASSIGN(current.data, column<std::optional<Bytes>>(row, 0, first + 3));
  TAMZEL_TRY_ASSIGN(current.outputs, paired_outputs(row, first + 4, instance_id));
  // NULL only where the row holds no state (null_current_columns).
  TAMZEL_TRY_ASSIGN(const std::optional<std::int64_t> incarnation,
                    column<std::optional<std::int64_t>>(row, 0, first + 6));
  current.incarnation = persistence::Incarnation(incarnation.value_or(0));
  return current;
}

StoreResult<WorkflowSnapshot> snapshot_of(Current& current) {
  if (!current.data) return Err(missing_version(current.instance_id, current.version));
  TAMZEL_TRY_ASSIGN(WorkflowSnapshot snapshot, decode_snapshot(*current.data));
  snapshot.hydrate_task_outputs(std::move(current.outputs));
  snapshot.payload_copies = current.payload_copies;
  return snapshot;
}

Async<StoreResult<std::optional<Current>>> read_current(Pool& pool, std::string_view instance_id) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_on_pool(pool, current_statement(), Params(instance_id)));
  if (row.rows() == 0) co_return std::optional<Current>();
  TAMZEL_CO_TRY_ASSIGN(Current current, current_of(row, 0, instance_id));
  TAMZEL_CO_TRY_ASSIGN(const std::optional<std::int32_t> copies, column<std::optional<std::int32_t>>(row, 0, 7));
  current.payload_copies = stored_copies(copies);
  co_return std::optional(std::move(current));
}

Async<StoreStatus> append_history(Connection& tx, std::string_view instance_id, std::int32_t version,
                                  std::string_view status, const std::optional<TaskId>& current_task_id,
                                  const Bytes& data, const Hash32& data_hash) {
  TAMZEL_CO_TRY(co_await run_on(tx, kAppend, Params(instance_id, version, status, current_task_id, data, data_hash)));
  co_return StoreStatus();
}

Async<StoreResult<TaskOutputs>> fetch_task_outputs(Pool& pool, std::string_view instance_id) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on_pool(pool, outputs_statement(), Params(instance_id)));
  TaskOutputs out;
  out.reserve(static_cast<std::size_t>(rows.rows()));
  for (int r = 0; r < rows.rows(); ++r) {
    TAMZEL_CO_TRY_ASSIGN(Bytes raw_id, column<Bytes>(rows, r, 0));
    TAMZEL_CO_TRY_ASSIGN(TaskId id, stored_task_id(raw_id, instance_id));
    TAMZEL_CO_TRY_ASSIGN(Bytes output, column<Bytes>(rows, r, 1));
    out.emplace_back(id, share(std::move(output)));
  }
  co_return out;
}

}  // namespace tamzel::postgres::history
