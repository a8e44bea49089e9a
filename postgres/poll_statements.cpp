#include "postgres/poll_statements.hpp"

#include <map>
#include <mutex>

#include "postgres/claim_lease.hpp"
#include "postgres/history.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres::poll_sql {

namespace {

// The rows a worker may take, through the partial index on the stored
// ordering key: in progress, ready by the database's clock (a task whose
// retry time is ahead is not), no live claim, no pending request. The
// rows whose task failed last on the asking worker ({which}) are read apart
// from the others, each part in key order through an index of its own, and
// come after them. The tag and definition clauses go in before the order.
// A row nobody holds (by its mark, then by the claims table) and no
// lifecycle request waits for: what every worker query offers.
constexpr std::string_view kUnheldAndUnrequested = R"sql(
AND NOT EXISTS (
SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = s.instance_id
AND (c.expires_at IS NULL OR c.expires_at > now())
)
AND NOT EXISTS (
SELECT 1 FROM tamzel_workflow_signals sig
WHERE sig.instance_id = s.instance_id
)
)sql";

//
// The plan must walk the poll index in key order and stop at the limit,
// whatever the table's statistics say. The index holds exactly the rows
// in progress at a task, a delay or a signal wait (a key is set for no
// other row), so an in-progress test would say nothing more; every other
// condition is written so that the planner estimates it at one half (its
// estimate for a boolean expression it cannot look into) rather than from
// statistics. Without statistics (a table filled since its last ANALYZE,
// which is every table right after a burst of submissions) the default
// estimates of an equality and a comparison with the clock multiply to
// under one row, the planner then takes the walk for one through the whole
// index and sorts every ready row instead: a poll that reads them all.
constexpr std::string_view kReadyHeadStart = R"sql(
SELECT s.instance_id, s.history_version, s.trace_parent, s.position_kind,
s.current_task_id, s.definition_hash, {key} AS sort_key, s.updated_at, s.incarnation
FROM tamzel_workflow_snapshots s
WHERE s.poll_key IS NOT NULL
AND {which}
AND COALESCE(s.ready_at <= now(), FALSE))sql";
constexpr std::string_view kTagClause = "AND COALESCE(s.task_tags <@ $3, FALSE)\n";
// The instances this process has set aside after a failure of their own
// (a text array, empty as a rule): a look passes them over, as it passes
// over a row another transaction holds.
constexpr std::string_view kNotSetAside = "AND s.instance_id <> ALL(${}::text[])\n";
// A worker of given definitions (hex texts, the last parameter) is offered
// nothing else, so an instance it would not run never takes its place.
constexpr std::string_view kDefinitionClause =
    "AND COALESCE(s.definition_hash = ANY(ARRAY(SELECT decode(h, 'hex') FROM unnest(${}::text[]) AS h)), FALSE)\n";
// The stored key is the aged priority for an aging interval of 300 s (the
// workers'), read in index order. Another interval orders by the key
// computed from the same ready time, which no index serves.
constexpr std::string_view kStoredKey = "s.poll_key";
constexpr std::string_view kComputedKey = "(s.task_priority - EXTRACT(EPOCH FROM (now() - s.ready_at)) / $2)";
constexpr std::string_view kOrder = "ORDER BY {key} ASC, s.updated_at ASC";
constexpr std::string_view kReadyTail = R"sql(
LIMIT $1
FOR UPDATE OF s SKIP LOCKED
))sql";
constexpr std::string_view kFreshRows = "s.failed_worker IS DISTINCT FROM ${}";
constexpr std::string_view kFailedHereRows = "s.failed_worker = ${}";
constexpr std::string_view kBothParts = R"sql(,
ready AS (
SELECT * FROM (
SELECT f.*, FALSE AS failed_here FROM fresh f
UNION ALL
SELECT h.*, TRUE AS failed_here FROM failed_here h
) parts
ORDER BY failed_here, sort_key, updated_at
LIMIT $1
)
)sql";

// Whole snapshots: each candidate's blob comes with it.
constexpr std::string_view kWithBlobs = R"sql(SELECT r.instance_id, r.position_kind, r.current_task_id, r.trace_parent,
r.definition_hash, h.data, FALSE AS requested, r.failed_here, r.incarnation
FROM ready r
JOIN tamzel_workflow_snapshot_history h
ON h.instance_id = r.instance_id AND h.version = r.history_version
ORDER BY r.failed_here, r.sort_key, r.updated_at)sql";
// No blob: a parked candidate that is due is read on its own.
constexpr std::string_view kWithoutBlobs = R"sql(SELECT r.instance_id, r.position_kind, r.current_task_id, r.trace_parent,
r.definition_hash, NULL::bytea AS data, FALSE AS requested, r.failed_here, r.incarnation{claim}
FROM ready r{claimed})sql";
// The claiming poll also takes the claim of the first row in poll order,
// when that row stands at a task (a fork's join's included), for the
// asking worker (the parameter after its id is the lease), while the row
// is still locked by this statement: a worker polling at the same moment
// skips that row and takes the next, instead of every worker reading the
// same first row and all but one losing the claim afterwards. The row as locked is the row as last
// committed, so the claim is never taken on a task another worker has just
// settled. The try-lock is the one every claimer of an instance takes.
constexpr std::string_view kClaimFirst = R"sql(,
first AS (
SELECT * FROM ready ORDER BY failed_here, sort_key, updated_at LIMIT 1
),
claimed AS (
INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at)
SELECT f.instance_id, f.current_task_id, ${worker}, now() + ${lease}::interval
FROM first f
WHERE f.position_kind IN {at_task}
AND f.current_task_id IS NOT NULL
AND pg_try_advisory_xact_lock(hashtextextended(f.instance_id, 0))
{tail}
),
covered AS (
SELECT instance_id FROM claimed
UNION ALL
SELECT f.instance_id FROM first f WHERE f.position_kind IN ('AtDelay', 'AtSignal')
),
{mark},{outputs}
)sql";
// The lease taken, whether a request of the instance is stored (asked once
// the row is locked: the filter above read the requests as the statement
// began, and one committed while the statement waited for the row is seen
// only so), and
// whether the first row's claim was lost: another claimer committed its
// claim after this statement's snapshot was taken but before it reached the
// row. A lost row is offered to nobody (its claim would fail), but still
// counts as ready, so the poll looks further.
constexpr std::string_view kClaimColumns = R"sql(,
c.claimed_epoch, c.expires_epoch,
c.instance_id IS NOT NULL AND tamzel_requests_pending(c.instance_id) AS claimed_requested,
c.instance_id IS NULL AND EXISTS (
SELECT 1 FROM first f WHERE f.instance_id = r.instance_id AND f.position_kind IN {at_task}
) AS claim_lost,
s.history_version = r.history_version AS claimed_fresh,
{holder},{current})sql";
// The claimed row also carries the state the claim covers, read from the
// statement's snapshot (`s`); the row as locked (`r`) may be newer, and
// then `claimed_fresh` is false and the state is read again. So does a
// first row parked at a due delay or signal wait (`covered`): the worker
// moves it on from that state, fenced by its version, without reading it
// again.
constexpr std::string_view kClaimedJoin = R"sql( LEFT JOIN claimed c ON c.instance_id = r.instance_id
LEFT JOIN covered v ON v.instance_id = r.instance_id
LEFT JOIN tamzel_workflow_snapshots s ON s.instance_id = v.instance_id
ORDER BY r.failed_here, r.sort_key, r.updated_at)sql";
const std::string kNoClaimColumns =
    ", NULL::bigint, NULL::bigint, FALSE, FALSE, NULL::boolean, NULL::text, " +
    std::string(history::null_current_columns());
// In-progress instances of the worker's definitions with a pending pause
// or cancel request that no live claim holds, and paused ones with a
// pending cancel: nobody would apply the request before their next task
// (or their unpause), and no poll offers them while it is pending. They
// come with the same statement, marked. The few requests stored lead, each
// instance looked up by its key: a plan that reads the instances first and
// looks for a request of each reads them all, which the planner takes for
// cheap while the instances have no statistics.
constexpr std::string_view kUnheldRequests = R"sql(
UNION ALL
(SELECT s.instance_id, s.position_kind, s.current_task_id, NULL, s.definition_hash, NULL::bytea, TRUE, FALSE,
s.incarnation{claim}
FROM (SELECT DISTINCT instance_id FROM tamzel_workflow_signals WHERE instance_id <> ALL(${excluded}::text[])) sig
CROSS JOIN LATERAL (
SELECT s.instance_id, s.position_kind, s.current_task_id, s.definition_hash, s.incarnation
FROM tamzel_workflow_snapshots s
WHERE s.instance_id = sig.instance_id
AND (s.status = 'InProgress' OR (s.status = 'Paused' AND EXISTS (
SELECT 1 FROM tamzel_workflow_signals k WHERE k.instance_id = s.instance_id AND k.kind = 'Cancel'
)))
AND NOT EXISTS (
SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = s.instance_id
AND (c.expires_at IS NULL OR c.expires_at > now())
)
)sql";
// OFFSET 0 keeps the look-up a look-up: the planner may not fold it into
// a join that it could start from the instances.
constexpr std::string_view kUnheldTail = "OFFSET 0) s\nLIMIT 256)";

// The earliest wait still ahead among the instances of a worker's
// definitions (and tags), read from the index of the waiting rows in its
// order: its condition is the index's own. $1 is this process's clock.
// When that instance is parked at a delay or a signal wait, and nobody
// holds it or has asked anything of it, its state comes too (`parked`).
constexpr std::string_view kNextDueStart = R"sql(WITH next AS (
SELECT s.instance_id, s.ready_at, s.position_kind, s.history_version, s.data_hash, s.trace_parent,
s.claimed_version, s.claimed_until, s.incarnation
FROM tamzel_workflow_snapshots s
WHERE (s.position_kind IN ('AtDelay', 'AtSignal') OR s.retry_at IS NOT NULL)
AND s.ready_at > LEAST(now(), $1)
)sql";
constexpr std::string_view kNextDueParked = R"sql(ORDER BY s.ready_at
LIMIT 1
),
parked AS (
SELECT * FROM next s
WHERE s.position_kind IN ('AtDelay', 'AtSignal'))sql";
// The earliest end still ahead of a lease on such an instance in progress
// (`lapse`): its holder may have died, and the instance is a worker's again
// then, its task to run or a request waiting for the holder to apply. It
// comes as the due time when it is earlier, without the parked state. The
// claims, a row per instance being worked on, lead; each instance is looked
// up by its key (OFFSET 0 keeps the look-up one, as in the poll).
constexpr std::string_view kNextDueTail = R"sql(),
lapse AS (
SELECT min(c.expires_at) AS at
FROM tamzel_workflow_claims c
CROSS JOIN LATERAL (
SELECT 1 FROM tamzel_workflow_snapshots s
WHERE s.instance_id = c.instance_id
AND s.status = 'InProgress'
{served}OFFSET 0) s
WHERE c.expires_at > LEAST(now(), $1)
),
{outputs}
SELECT LEAST(n.ready_at, l.at), CASE WHEN l.at IS NULL OR n.ready_at <= l.at THEN s.instance_id END, {current}
FROM lapse l LEFT JOIN next n ON TRUE LEFT JOIN parked s ON TRUE
WHERE n.ready_at IS NOT NULL OR l.at IS NOT NULL)sql";

constexpr std::string_view kOutputs = R"sql(SELECT instance_id, task_id, output FROM tamzel_workflow_tasks
WHERE instance_id = ANY($1) AND status = 'completed' AND output IS NOT NULL)sql";




// `start` (a row filter on `s`) followed by what every worker query asks
// of a row: no live mark, no live claim, no request waiting.
std::string unheld(std::string_view start) {
  return std::string(start) + "\n" + std::string(unmarked_row_clause()) + std::string(kUnheldAndUnrequested);
}

// The poll's row filter; made once.
const std::string& ready_head() {
  static const std::string text = unheld(kReadyHeadStart);
  return text;
}


// Puts the ordering key in for "{key}".
std::string with_key(std::string_view text, std::string_view key) { return replaced_everywhere(text, "{key}", key); }

// `text` with its "{}" replaced by parameter number `n`.
std::string numbered(std::string_view text, int n) {
  std::string out(text);
  out.replace(out.find("{}"), 2, std::to_string(n));
  return out;
}

// `text` with its "{name}" replaced by `with`.
std::string put(std::string text, std::string_view name, std::string_view with) {
  const std::string mark = "{" + std::string(name) + "}";
  text.replace(text.find(mark), mark.size(), with);
  return text;
}

// `text` with every "$1" (the instance of the statement the text was
// written for) replaced by `instance`.
std::string about(std::string_view text, std::string_view instance) {
  return replaced_everywhere(text, "$1", instance);
}

std::string unwindowed(const PollShape& shape) {
  const std::string_view key = shape.stored_key ? kStoredKey : kComputedKey;
  const bool claiming = shape.claiming;
  int next = 3;
  const int tags_at = shape.tagged ? next++ : 0;
  const int definitions_at = shape.definitions ? next++ : 0;
  const int worker_at = next;
  const int excluded_at = worker_at + (claiming ? 2 : 1);
  const std::string definition_clause = definitions_at ? numbered(kDefinitionClause, definitions_at) : "";
  const std::string not_set_aside = numbered(kNotSetAside, excluded_at);
  std::string sql;
  for (const std::string_view part : {std::string_view("WITH fresh AS ("), std::string_view(",\nfailed_here AS (")}) {
    std::string head = with_key(ready_head(), key);
    const bool fresh = part.starts_with("WITH");
    head = put(std::move(head), "which", numbered(fresh ? kFreshRows : kFailedHereRows, worker_at));
    sql += std::string(part) + head;
    if (tags_at) sql += kTagClause;
    sql += definition_clause;
    sql += not_set_aside;
    sql += with_key(kOrder, key);
    sql += kReadyTail;
  }
  sql += kBothParts;
  if (!shape.definitions) return sql + std::string(kWithBlobs);
  if (claiming) {
    std::string claim = put(std::string(kClaimFirst), "tail", claim_insert_tail());
    claim = put(std::move(claim), "outputs", about(history::outputs_query(), "(SELECT instance_id FROM covered)"));
    claim = put(std::move(claim), "mark", claim_mark_query("claimed", worker_at + 1));
    claim = put(std::move(claim), "worker", std::to_string(worker_at));
    claim = put(std::move(claim), "at_task", kAtTaskKinds);
    sql += put(std::move(claim), "lease", std::to_string(worker_at + 1));
  }
  std::string rows = put(std::string(kWithoutBlobs), "claim",
                         claiming ? put(put(put(std::string(kClaimColumns), "at_task", kAtTaskKinds), "current",
                                            about(history::current_columns(), "v.instance_id")),
                                        "holder", replaced_holder_column("c"))
                                  : "");
  rows = put(std::move(rows), "claimed", claiming ? kClaimedJoin : "");
  // The ready rows keep their order ahead of the requests.
  if (claiming) rows = "(" + rows + ")";
  std::string requests =
      put(std::string(kUnheldRequests), "claim", claiming ? std::string_view(kNoClaimColumns) : std::string_view());
  requests = put(std::move(requests), "excluded", std::to_string(excluded_at));
  return sql + rows + requests + definition_clause + std::string(kUnheldTail);
}

// The statement for one window, its limits written in. With the limit a
// parameter, the planner cannot tell how few rows a poll reads, prices the
// generic plan far above the custom ones, and plans every poll afresh,
// which costs more than running it; with the limit written in, the plan is
// made once per connection and window (at most a handful: the window only
// doubles up to kMaxWindow). $1 stays bound, unused.
std::string windowed(std::string_view sql, std::int64_t window) {
  return replaced_everywhere(sql, "LIMIT $1", "LIMIT " + std::to_string(window));
}

}  // namespace

const std::string& poll_statement(const PollShape& shape) {
  // Each text is built once per process rather than at every poll; they
  // are never dropped, and there are few (windows only double up to their
  // limit).
  static std::mutex mu;
  static std::map<PollShape, std::string> texts;
  std::lock_guard lock(mu);
  auto found = texts.find(shape);
  if (found == texts.end()) found = texts.emplace(shape, windowed(unwindowed(shape), shape.window)).first;
  return found->second;
}

const std::string& next_due_statement(bool tagged) {
  static const auto text = [](bool tagged) {
    std::string served = numbered(kDefinitionClause, 2);
    if (tagged) served += kTagClause;
    std::string sql = std::string(kNextDueStart) + served;
    sql += unheld(kNextDueParked);
    std::string tail = put(std::string(kNextDueTail), "outputs",
                           about(history::outputs_query(), "(SELECT instance_id FROM parked)"));
    tail = put(std::move(tail), "served", served);
    return sql + put(std::move(tail), "current", about(history::current_columns(), "s.instance_id"));
  };
  static const std::string untagged = text(false);
  static const std::string with_tags = text(true);
  return tagged ? with_tags : untagged;
}

const std::string& ready_probe_statement(bool tagged) {
  static const auto text = [](bool tagged) {
    // The poll's own row filter, whoever failed there last, read without
    // a lock, through the poll's index.
    std::string sql = put(with_key(ready_head(), kStoredKey), "which", "TRUE") + "\n";
    sql += numbered(kDefinitionClause, 1);
    if (tagged) sql += replaced_everywhere(kTagClause, "$3", "$2");
    sql += numbered(kNotSetAside, tagged ? 3 : 2);
    return "SELECT EXISTS (SELECT 1 FROM (" + sql + "ORDER BY s.poll_key LIMIT 1) r)";
  };
  static const std::string untagged = text(false);
  static const std::string with_tags = text(true);
  return tagged ? with_tags : untagged;
}

std::string_view outputs_statement() { return kOutputs; }

}  // namespace tamzel::postgres::poll_sql
