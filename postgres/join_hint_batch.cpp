// A batch of marked runs in one transaction: the statement that meets them
// locks those it can, then, in statements of their own (so that they see
// every write committed before the locks were taken), what decides the
// write is read, the blobs are read in parts that a read can hold, and
// the new versions are written in as few statements as the statement
// limit allows.
#include "postgres/join_hint_batch.hpp"

#include <algorithm>
#include <optional>

#include "core/base/try.hpp"
#include "core/model/task.hpp"
#include "postgres/claim_lease.hpp"
#include "postgres/history.hpp"
#include "postgres/signal_statements.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/statement_size.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

using persistence::JoinHint;

// The statements of a batch reach a few hundred rows by their keys. On a
// table the planner has no statistics for yet (one just upgraded, before
// its first ANALYZE) it may guess thousands of times as many, enough for
// the server to compile them to machine code first, which costs it far
// more (hundreds of milliseconds) than running them.
constexpr std::string_view kNoCompiling = "SET LOCAL jit = off";

// A lease on the run of row `s` that has not run out, as the claimers'
// own check reads one.
constexpr std::string_view kLeaseHeld = R"sql(EXISTS (SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = s.instance_id AND (c.expires_at IS NULL OR c.expires_at > now())))sql";

// The marked runs of the definitions $1 after (or at) the key $2, but the
// instances this process has set aside ($3), at most $4, in key order
// through the index of marked rows (it holds those alone); and of them,
// the ones this transaction locks. A run another transaction holds is
// passed over, as a poll passes it over, and so is one a claim holds:
// a version written under it would fail that holder's settle and have
// the join run twice. A claim committed since the statement's snapshot
// was taken is in the row's mark, which the lock reads as the row now
// stands; an older one is in the claims table. The instance's event gate
// is then tried shared, on the locked row alone (see kEventGateArgs), so
// that a send buffering an event passes the run over too. Every claimer
// locks the row before it writes its claim, so none is taken until this
// transaction ends.
constexpr std::string_view kMeet = R"sql(
WITH met AS (
SELECT s.instance_id FROM tamzel_workflow_snapshots s
WHERE s.join_hint_stale AND s.instance_id {from} $2
AND s.definition_hash = ANY($1::bytea[])
AND s.instance_id <> ALL($3::text[])
ORDER BY s.instance_id
LIMIT $4
),
locked AS MATERIALIZED (
SELECT s.instance_id FROM tamzel_workflow_snapshots s
WHERE s.instance_id IN (SELECT instance_id FROM met) AND s.join_hint_stale
{unmarked}AND NOT {lease_held}
FOR UPDATE OF s SKIP LOCKED
)
SELECT m.instance_id,
CASE WHEN l.instance_id IS NULL THEN FALSE ELSE pg_try_advisory_xact_lock_shared({gate}) END
FROM met m LEFT JOIN locked l ON l.instance_id = m.instance_id
ORDER BY m.instance_id)sql";

const std::string& meet_statement(Meet meet) {
  static const auto text = [](std::string_view from) {
    std::string out = replaced_everywhere(kMeet, "{from}", from);
    out = replaced_everywhere(out, "{unmarked}", unmarked_row_clause());
    out = replaced_everywhere(out, "{lease_held}", kLeaseHeld);
    return replaced_everywhere(out, "{gate}", replaced_everywhere(kEventGateArgs, "$1", "l.instance_id"));
  };
  static const std::string after = text(">");
  static const std::string only = text("=");
  return meet == Meet::After ? after : only;
}

// Of the locked runs $1, read under their locks: the version, whether a
// lease holds the run after all (one whose claim and the settle that
// followed it both committed after the locking statement's snapshot was
// taken, leaving no mark), the length of the blob, and the sizes of the
// outputs a read of the run gives back, by task.
constexpr std::string_view kLockedState = R"sql(
SELECT s.instance_id, s.history_version, {lease_held},
(SELECT octet_length(h.data) FROM tamzel_workflow_snapshot_history h
WHERE h.instance_id = s.instance_id AND h.version = s.history_version),
COALESCE(o.task_ids, ARRAY[]::bytea[]), COALESCE(o.sizes, ARRAY[]::bigint[])
FROM tamzel_workflow_snapshots s
CROSS JOIN LATERAL (
SELECT array_agg(t.task_id ORDER BY t.task_id) AS task_ids,
array_agg(octet_length(t.output)::bigint ORDER BY t.task_id) AS sizes
FROM tamzel_workflow_tasks t
WHERE t.instance_id = s.instance_id AND t.status = 'completed' AND t.output IS NOT NULL
) o
WHERE s.instance_id = ANY($1::text[]))sql";

const std::string& locked_state_statement() {
  static const std::string text = replaced_everywhere(kLockedState, "{lease_held}", kLeaseHeld);
  return text;
}

// The blobs of the instances $1 at the versions $2, in that order; NULL
// where the version has no history row.
constexpr std::string_view kBlobs = R"sql(
SELECT h.data
FROM unnest($1::text[], $2::integer[]) WITH ORDINALITY AS r(instance_id, version, at)
LEFT JOIN tamzel_workflow_snapshot_history h ON h.instance_id = r.instance_id AND h.version = r.version
ORDER BY r.at)sql";

// The new versions of locked runs, one array element per run: each row,
// over the version locked ($2), takes its join's priority ($3) and tags
// (the slice $4 to $5 of $6), its new blob ($7 hash, $8 blob) and the next
// version, and loses its mark; each version gets its history row ($9
// status, $10 current task, empty for none), as every save writes one.
// Updating the row fires the trigger that makes it ready, now unmarked,
// and each run written is announced ($11 channel, $12 payload, empty for
// none) once the transaction commits.
constexpr std::string_view kRewrite = R"sql(
WITH r AS (
SELECT * FROM unnest($1::text[], $2::integer[], $3::smallint[], $4::integer[], $5::integer[],
$7::bytea[], $8::bytea[], $9::text[], $10::bytea[], $11::text[], $12::text[])
AS r(instance_id, version, priority, tags_from, tags_to, data_hash, data, status, current_task_id,
channel, payload)
),
upd AS (
UPDATE tamzel_workflow_snapshots s SET
task_priority = r.priority,
task_tags = ($6::text[])[r.tags_from:r.tags_to],
data_hash = r.data_hash,
join_hint_stale = FALSE,
updated_at = now(),
history_version = s.history_version + 1
FROM r
WHERE s.instance_id = r.instance_id AND s.history_version = r.version
RETURNING s.instance_id, s.history_version
),
hist AS (
INSERT INTO tamzel_workflow_snapshot_history (instance_id, version, status, current_task_id, data, data_hash)
SELECT r.instance_id, upd.history_version, r.status, NULLIF(r.current_task_id, ''::bytea), r.data, r.data_hash
FROM upd JOIN r ON r.instance_id = upd.instance_id
)
SELECT upd.instance_id, CASE WHEN r.payload <> '' THEN pg_notify(r.channel, r.payload) END
FROM upd JOIN r ON r.instance_id = upd.instance_id)sql";

// What a run adds to the statement that writes it besides its blob, its
// id, its tags and its announcement: its numbers, hashes and short texts,
// and the length before each of its array elements; and what each tag
// adds besides its text, the length before it.
constexpr std::size_t kRowAllowance = 256;
constexpr std::size_t kElementHeader = 4;

// A locked run, as read under its lock.
struct LockedRun {
  std::string instance_id;
  std::int32_t version = 0;
  std::size_t blob_length = 0;
  // The outputs stored for it: what a read of it gives back besides its blob.
  TaskIdMap<std::size_t> output_sizes;
};

// A run's new version, ready to be written.
struct Rewrite {
  std::string instance_id;
  std::int32_t version = 0;  // the one locked, which the write moves on from
  std::int16_t priority = 0;
  std::vector<std::string> tags;
  std::string status;
  std::optional<TaskId> current_task_id;
  EncodedBlob blob;
  wakeup::Announcement announced;
  std::size_t carried = 0;  // what it adds to the statement that writes it
};

// The hint of the join `snapshot` stands at, in progress or paused, when
// `joins` has it for the snapshot's definition.
const TaskHint* join_hint_of(const std::vector<JoinHint>& joins, const WorkflowSnapshot& snapshot) {
  const ExecutionPosition* position = snapshot.state.position();
  const auto* at = position ? position->get_if<ExecutionPosition::AtJoin>() : nullptr;
  if (at == nullptr) return nullptr;
  const auto found = std::find_if(joins.begin(), joins.end(), [&](const JoinHint& join) {
    return join.definition_hash == snapshot.definition_hash && join.hint.id == at->join_id;
  });
  return found == joins.end() ? nullptr : &found->hint;
}

StoreResult<TaskIdMap<std::size_t>> output_sizes_of(const QueryResult& rows, int row, std::string_view instance_id) {
  TAMZEL_TRY_ASSIGN(std::vector<Bytes> task_ids, column<std::vector<Bytes>>(rows, row, 4));
  TAMZEL_TRY_ASSIGN(std::vector<std::int64_t> sizes, column<std::vector<std::int64_t>>(rows, row, 5));
  TaskIdMap<std::size_t> out;
  for (std::size_t i = 0; i < std::min(task_ids.size(), sizes.size()); ++i) {
    TAMZEL_TRY_ASSIGN(TaskId id, history::stored_task_id(task_ids[i], instance_id));
    out.insert_or_assign(id, static_cast<std::size_t>(std::max<std::int64_t>(sizes[i], 0)));
  }
  return out;
}

// The locked runs no lease holds; the others make the batch held.
Async<StoreResult<std::vector<LockedRun>>> read_locked(Connection& tx, Batch& batch) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on(tx, locked_state_statement(), Params(batch.locked)));
  std::vector<LockedRun> runs;
  for (int row = 0; row < rows.rows(); ++row) {
    LockedRun run;
    TAMZEL_CO_TRY_ASSIGN(run.instance_id, column<std::string>(rows, row, 0));
    TAMZEL_CO_TRY_ASSIGN(run.version, column<std::int32_t>(rows, row, 1));
    TAMZEL_CO_TRY_ASSIGN(const bool leased, column<bool>(rows, row, 2));
    TAMZEL_CO_TRY_ASSIGN(const std::optional<std::int32_t> length, column<std::optional<std::int32_t>>(rows, row, 3));
    if (leased) {
      batch.held = true;
      continue;
    }
    StoreResult<TaskIdMap<std::size_t>> sizes = output_sizes_of(rows, row, run.instance_id);
    if (!sizes) {
      batch.failed.emplace_back(run.instance_id, std::move(sizes).error());
      continue;
    }
    run.blob_length = static_cast<std::size_t>(std::max(length.value_or(0), 0));
    run.output_sizes = std::move(sizes).value();
    runs.push_back(std::move(run));
  }
  co_return runs;
}

// The new version of a locked run from its stored blob (none when the
// version has no history row): none when the run stands at no join among
// `joins`. Refused, as a save refuses it, when the version could not be
// stored or read back.
StoreResult<std::optional<Rewrite>> rewritten(LockedRun& run, std::optional<Bytes> data,
                                              const std::vector<JoinHint>& joins) {
  history::Current current;
  current.instance_id = run.instance_id;
  current.version = run.version;
  current.data = std::move(data);
  TAMZEL_TRY_ASSIGN(WorkflowSnapshot snapshot, history::snapshot_of(current));
  const TaskHint* hint = join_hint_of(joins, snapshot);
  if (hint == nullptr) return std::optional<Rewrite>();
  snapshot.set_task_hint(*hint);
  // Counted as a read of the new version gives them back, sizes alone:
  // their bytes are no part of the blob.
  snapshot.outputs_outside_results = std::move(run.output_sizes);
  StatementLoad load(run.instance_id);
  TAMZEL_TRY_ASSIGN(EncodedBlob blob, load.carry_blob(snapshot));

  const SnapshotColumns columns = snapshot_columns(snapshot);
  Rewrite out;
  out.instance_id = run.instance_id;
  out.version = run.version;
  out.priority = static_cast<std::int16_t>(snapshot.task_priority.value_or(kDefaultPriority));
  out.tags = snapshot.task_tags;
  out.status = std::string(columns.status);
  out.current_task_id = columns.current_task_id;
  out.announced = wakeup::build_announcement(snapshot);
  out.carried = blob.blob.size() + out.instance_id.size() + kRowAllowance;
  for (const std::string& tag : out.tags) out.carried += tag.size() + kElementHeader;
  if (out.announced.payload) out.carried += out.announced.payload->size();
  out.blob = std::move(blob);
  return std::optional(std::move(out));
}

// Writes `group` in one statement and empties it.
Async<StoreStatus> write_group(Connection& tx, std::vector<Rewrite>& group, Batch& batch) {
  std::vector<std::string> ids, tags, statuses, channels, payloads;
  std::vector<std::int32_t> versions, tags_from, tags_to;
  std::vector<std::int16_t> priorities;
  std::vector<Hash32> hashes;
  std::vector<Bytes> blobs, current_tasks;
  for (Rewrite& rewrite : group) {
    ids.push_back(std::move(rewrite.instance_id));
    versions.push_back(rewrite.version);
    priorities.push_back(rewrite.priority);
    tags_from.push_back(static_cast<std::int32_t>(tags.size() + 1));
    for (std::string& tag : rewrite.tags) tags.push_back(std::move(tag));
    tags_to.push_back(static_cast<std::int32_t>(tags.size()));
    hashes.push_back(Hash32(rewrite.blob.hash));
    blobs.push_back(std::move(rewrite.blob.blob));
    statuses.push_back(std::move(rewrite.status));
    const std::optional<TaskId>& task = rewrite.current_task_id;
    current_tasks.push_back(task ? Bytes(task->bytes().begin(), task->bytes().end()) : Bytes());
    channels.emplace_back(rewrite.announced.channel);
    payloads.push_back(rewrite.announced.payload.value_or(""));
  }
  const std::size_t written = group.size();
  group.clear();
  Params params(ids, versions, priorities, tags_from, tags_to, tags, hashes, blobs, statuses, current_tasks, channels,
                payloads);
  blobs.clear();
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on(tx, kRewrite, std::move(params)));
  const std::size_t mended = static_cast<std::size_t>(rows.rows());
  batch.mended += mended;
  // Each run is locked, so each is written; one that was not all the
  // same is left for a later look.
  batch.held = batch.held || mended < written;
  co_return StoreStatus();
}

// The end of the first part of `runs` from `begin` whose blobs one read
// holds (at least one run).
std::size_t end_of_part(const std::vector<LockedRun>& runs, std::size_t begin) {
  std::size_t end = begin;
  std::size_t length = 0;
  while (end < runs.size() && (end == begin || length + runs[end].blob_length <= read_limit())) {
    length += runs[end].blob_length;
    ++end;
  }
  return end;
}

// Every run of `runs` standing at one of `joins` rewritten and written.
// The blobs are read a part at a time, each part no more than one read
// gives back, and the new versions written as soon as the next would take
// the statement past its limit, so the batch never holds much more than
// one read and one statement.
Async<StoreStatus> rewrite_locked(Connection& tx, std::vector<LockedRun>& runs, const std::vector<JoinHint>& joins,
                                  Batch& batch) {
  std::vector<Rewrite> group;
  std::size_t carried = 0;
  for (std::size_t begin = 0, end = 0; begin < runs.size(); begin = end) {
    end = end_of_part(runs, begin);
    std::vector<std::string> ids;
    std::vector<std::int32_t> versions;
    for (std::size_t i = begin; i < end; ++i) {
      ids.push_back(runs[i].instance_id);
      versions.push_back(runs[i].version);
    }
    TAMZEL_CO_TRY_ASSIGN(QueryResult blobs, co_await run_on(tx, kBlobs, Params(ids, versions)));
    for (std::size_t i = begin; i < end; ++i) {
      TAMZEL_CO_TRY_ASSIGN(std::optional<Bytes> data,
                           column<std::optional<Bytes>>(blobs, static_cast<int>(i - begin), 0));
      StoreResult<std::optional<Rewrite>> rewrite = rewritten(runs[i], std::move(data), joins);
      if (!rewrite) {
        batch.failed.emplace_back(runs[i].instance_id, std::move(rewrite).error());
        continue;
      }
      if (!*rewrite) continue;
      if (!group.empty() && carried + (*rewrite)->carried > statement_limit()) {
        TAMZEL_CO_TRY(co_await write_group(tx, group, batch));
        carried = 0;
      }
      carried += (*rewrite)->carried;
      group.push_back(std::move(**rewrite));
    }
  }
  if (!group.empty()) TAMZEL_CO_TRY(co_await write_group(tx, group, batch));
  co_return StoreStatus();
}

}  // namespace

Async<StoreStatus> mend_batch(Pool& pool, const MarkedRuns& runs, Meet meet, const std::string& key, Batch& batch) {
  batch = Batch();
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(pool));
  TAMZEL_CO_TRY(co_await run_on(tx.connection(), kNoCompiling));
  TAMZEL_CO_TRY_ASSIGN(QueryResult met, co_await run_on(tx.connection(), meet_statement(meet),
                                                        Params(runs.definitions, key, runs.set_aside, runs.batch)));
  for (int row = 0; row < met.rows(); ++row) {
    TAMZEL_CO_TRY_ASSIGN(std::string id, column<std::string>(met, row, 0));
    TAMZEL_CO_TRY_ASSIGN(const bool locked, column<bool>(met, row, 1));
    if (locked) batch.locked.push_back(id);
    batch.met.push_back(std::move(id));
  }
  batch.read = true;
  batch.held = batch.locked.size() < batch.met.size();
  if (!batch.locked.empty()) {
    TAMZEL_CO_TRY_ASSIGN(std::vector<LockedRun> locked, co_await read_locked(tx.connection(), batch));
    TAMZEL_CO_TRY(co_await rewrite_locked(tx.connection(), locked, *runs.joins, batch));
  }
  co_return co_await commit(tx);
}

}  // namespace tamzel::postgres
