// Worker leases on an instance's current task. Each operation is one
// statement on its own implicit transaction; every decision (may the task be
// claimed, may an expired lease be taken over, who owns a lease) is made
// inside it, against the server's clock.
#include <algorithm>
#include <limits>

#include "core/base/try.hpp"
#include "postgres/announcing.hpp"
#include "postgres/backend.hpp"
#include "postgres/claim_lease.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/sql.hpp"
#include "postgres/wakeup/payload.hpp"

namespace tamzel::postgres {

namespace {

// The queries every claim of one instance's current task starts with: $1
// the instance, $2 the task, $3 the worker, $4 the lease.
// The lease ends at the server's now() plus the lease ($4, NULL for a lease
// that never ends): every other comparison of a lease is made on the
// server's clock, so a process whose clock runs ahead or behind neither
// shortens nor stretches its leases.
// The advisory try-lock keeps two claimers of one instance from both
// inserting; the conflict clause takes over only an expired lease.
// The probe locks the row, so it reads the instance as last committed (it
// waits for a save in flight) rather than as the statement's snapshot saw
// it: a claimer held up since before another worker claimed, ran and
// settled the task must find the task gone, not take it again.
// The conflict clause and the row mark are those of every claiming
// statement (see claim_lease.hpp). The claims table read by a later query
// of the statement is the table as the statement found it: a row there is
// the lapsed lease the claim replaced (`taken_over_from`).
constexpr std::string_view kClaimQueries = R"sql(
WITH probe AS (
SELECT instance_id, current_task_id, status, history_version, incarnation FROM tamzel_workflow_snapshots
WHERE instance_id = $1
FOR SHARE
),
lock AS (
SELECT pg_try_advisory_xact_lock(hashtextextended($1::text, 0)) AS got
),
upsert AS (
INSERT INTO tamzel_workflow_claims (instance_id, task_id, worker_id, expires_at)
SELECT probe.instance_id, probe.current_task_id, $3, now() + $4::interval
FROM probe, lock
WHERE lock.got
AND probe.status = 'InProgress'
AND probe.current_task_id = $2
AND NOT EXISTS (
SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = probe.instance_id
AND (c.expires_at IS NULL OR c.expires_at > now())
){conflict}
),
{marked})sql";

// The last select always yields one row: the new lease, or whether the
// instance exists at all.
constexpr std::string_view kClaim = R"sql({claim}
SELECT claimed_epoch, expires_epoch, TRUE AS snapshot_exists,
(SELECT pc.worker_id FROM tamzel_workflow_claims pc WHERE pc.instance_id = upsert.instance_id) AS taken_over_from
FROM upsert
UNION ALL
SELECT NULL::bigint, NULL::bigint, EXISTS (SELECT 1 FROM probe), NULL::text
WHERE NOT EXISTS (SELECT 1 FROM upsert))sql";

// The claim and, when it was taken, the instance's state as the statement
// found it, which is the state the claim covers: the claim is taken only
// where that state stands at the task. The state is read from the
// statement's snapshot, the probe's version from the row as last committed:
// `fresh` says they are one version, and otherwise the state is read again.
// Whether a lifecycle request of the instance is stored comes along, so that
// a claim with none needs no probe; it is asked once the probe holds the
// row, so a request committed while the claim waited for it is seen. The
// claim covers the probe's instance (`claimed_on`): a state read of
// another (one that replaced it since) is no state of the claim's.
constexpr std::string_view kClaimAndLoad = R"sql({claim},{outputs}
SELECT u.claimed_epoch, u.expires_epoch, TRUE AS snapshot_exists,
(SELECT pc.worker_id FROM tamzel_workflow_claims pc WHERE pc.instance_id = u.instance_id) AS taken_over_from,
tamzel_requests_pending($1) AS requested,
s.history_version = (SELECT history_version FROM probe) AS fresh,
(SELECT incarnation FROM probe) AS claimed_on,{current}
FROM upsert u, tamzel_workflow_snapshots s WHERE s.instance_id = $1
UNION ALL
SELECT NULL::bigint, NULL::bigint, EXISTS (SELECT 1 FROM probe), NULL::text, NULL::boolean, NULL::boolean,
NULL::bigint, {no_current}
WHERE NOT EXISTS (SELECT 1 FROM upsert))sql";

// `text` with the claim's queries, and the state's parts, put in.
std::string claim_text(std::string_view text) {
  std::string queries = replaced_everywhere(kClaimQueries, "{conflict}", claim_insert_tail());
  queries = replaced_everywhere(queries, "{marked}", claim_mark_query("upsert", 4));
  std::string out = replaced_everywhere(text, "{claim}", queries);
  out = replaced_everywhere(out, "{outputs}", history::outputs_query());
  out = replaced_everywhere(out, "{current}", history::current_columns());
  return replaced_everywhere(out, "{no_current}", history::null_current_columns());
}

const std::string& claim_statement() {
  static const std::string text = claim_text(kClaim);
  return text;
}

const std::string& claim_and_load_statement() {
  static const std::string text = claim_text(kClaimAndLoad);
  return text;
}

// The interval is added to the stored expiry, so an expired lease of the
// same worker is extended like a live one; a lease without expiry is left
// alone. `probe` sees the row as the statement found it, and only when the
// update touched nothing. With $5, only a claim on that instance: the
// stored row must be of that incarnation, and a claim on another is none
// of the caller's (NotFound), whoever holds it.
constexpr std::string_view kOnInstance = R"sql(($5::bigint IS NULL OR EXISTS (
SELECT 1 FROM tamzel_workflow_snapshots WHERE instance_id = $1 AND incarnation = $5)))sql";
constexpr std::string_view kExtend = R"sql(
WITH upd AS (
UPDATE tamzel_workflow_claims SET expires_at = expires_at + $3
WHERE instance_id = $1 AND worker_id = $2 AND task_id = $4 AND expires_at IS NOT NULL
AND {on_instance}
RETURNING 1
),
probe AS (
SELECT worker_id, task_id FROM tamzel_workflow_claims
WHERE instance_id = $1 AND NOT EXISTS (SELECT 1 FROM upd) AND {on_instance}
)
SELECT EXISTS (SELECT 1 FROM upd) AS done,
(SELECT worker_id FROM probe) AS owner,
(SELECT task_id FROM probe) AS current_task_id)sql";

// The row's mark goes with the claim; a mark left behind would hide the
// row from every poll until the lease's end. The row is unmarked before the
// claim is deleted (the deletion waits for the count of unmarked rows), as
// every writer of an instance locks its row first. With $4, only a claim
// on that instance, as for an extension.
constexpr std::string_view kRelease = R"sql(
WITH unmarked AS (
UPDATE tamzel_workflow_snapshots SET claimed_version = NULL, claimed_until = NULL
WHERE instance_id = $1 AND claimed_version IS NOT NULL
AND ($4::bigint IS NULL OR incarnation = $4)
AND EXISTS (SELECT 1 FROM tamzel_workflow_claims
WHERE instance_id = $1 AND worker_id = $2 AND task_id = $3)
RETURNING 1
),
del AS (
DELETE FROM tamzel_workflow_claims
WHERE instance_id = $1 AND worker_id = $2 AND task_id = $3
AND {on_instance}
AND (SELECT count(*) FROM unmarked) >= 0
RETURNING 1
),
probe AS (
SELECT worker_id, task_id FROM tamzel_workflow_claims
WHERE instance_id = $1 AND NOT EXISTS (SELECT 1 FROM del) AND {on_instance}
),
ready AS (
SELECT s.definition_hash, s.task_tags FROM tamzel_workflow_snapshots s
WHERE s.instance_id = $1 AND EXISTS (SELECT 1 FROM del)
AND s.status = 'InProgress' AND s.position_kind IN {at_task} AND s.current_task_id = $3
AND NOT tamzel_requests_pending($1)
)
SELECT EXISTS (SELECT 1 FROM del) AS done,
(SELECT worker_id FROM probe) AS owner,
(SELECT task_id FROM probe) AS current_task_id,
(SELECT definition_hash FROM ready) AS ready_definition,
(SELECT task_tags FROM ready) AS ready_tags)sql";

const std::string& release_statement() {
  static const std::string text = replaced_everywhere(replaced_everywhere(kRelease, "{at_task}", kAtTaskKinds),
                                                      "{on_instance}", replaced_everywhere(kOnInstance, "$5", "$4"));
  return text;
}

const std::string& extend_statement() {
  static const std::string text = replaced_everywhere(kExtend, "{on_instance}", kOnInstance);
  return text;
}

// An incarnation as the claim statements take it: NULL for any.
std::optional<std::int64_t> incarnation_param(const std::optional<persistence::Incarnation>& of) {
  if (!of) return std::nullopt;
  return of->value;
}

// Leases longer than this never end: the server's timestamps stop short of
// the year 294277, and no worker holds a task for millennia.
constexpr Duration kLongestEndingLease = Duration::from_secs(10'000ULL * 366 * 24 * 3600);

// A duration as an INTERVAL, rounded to the nearest whole microsecond (the
// interval's resolution); none when it is too long to be one.
std::optional<PgInterval> interval_of(Duration d) {
  const u128 micros = (d.as_nanos() + 500) / 1000;
  if (micros > static_cast<u128>(std::numeric_limits<std::int64_t>::max() / 1000)) return std::nullopt;
  return PgInterval::from_duration(Duration::from_nanos(static_cast<std::uint64_t>(micros * 1000)));
}

std::uint64_t epoch_secs(std::int64_t secs) { return secs < 0 ? 0 : static_cast<std::uint64_t>(secs); }

std::string debug_duration(const std::optional<Duration>& d) { return d ? "Some(" + d->debug_text() + ")" : "None"; }

// How the result row of an extend or release reads: done, or else who holds
// the instance's lease and on which task.
StoreStatus disambiguate_writeback(const QueryResult& row, std::string_view instance_id, const TaskId& task_id,
                                   std::string_view worker_id) {
  TAMZEL_TRY_ASSIGN(const bool done, column<bool>(row, 0, 0));
  if (done) return {};
  TAMZEL_TRY_ASSIGN(std::optional<std::string> owner, column<std::optional<std::string>>(row, 0, 1));
  if (!owner) return Err(BackendError::not_found(persistence::claim_key(instance_id, task_id)));
  if (*owner != worker_id) return Err(BackendError::backend("Claim owned by different worker: " + *owner));
  TAMZEL_TRY_ASSIGN(std::optional<Bytes> held, column<std::optional<Bytes>>(row, 0, 2));
  const auto& wanted = task_id.bytes();
  if (held && held->size() == wanted.size() && std::equal(held->begin(), held->end(), wanted.begin())) return {};
  return Err(BackendError::not_found(persistence::claim_key(instance_id, task_id)));
}

// The lease in the first columns of a claim statement's row; none when it
// was not taken, an error when the instance does not exist.
StoreResult<std::optional<TaskClaim>> lease_in(const QueryResult& row, const std::string& instance_id, TaskId task_id,
                                               const std::string& worker_id) {
  TAMZEL_TRY_ASSIGN(std::optional<std::int64_t> claimed, column<std::optional<std::int64_t>>(row, 0, 0));
  if (!claimed) {
    TAMZEL_TRY_ASSIGN(const bool exists, column<bool>(row, 0, 2));
    if (!exists) return Err(BackendError::not_found(persistence::claim_key(instance_id, task_id)));
    return std::optional<TaskClaim>();
  }
  TAMZEL_TRY_ASSIGN(std::optional<std::int64_t> expires, column<std::optional<std::int64_t>>(row, 0, 1));
  TaskClaim lease = lease_taken(instance_id, task_id, worker_id, *claimed, expires);
  TAMZEL_TRY_ASSIGN(lease.taken_over_from, column<std::optional<std::string>>(row, 0, 3));
  return std::optional(std::move(lease));
}

// The pool is held by the coroutine itself: the caller may drop the
// backend object while the statement is on its way.
Async<StoreStatus> answer_of(std::shared_ptr<Pool> pool) {
  TAMZEL_CO_TRY(co_await run_on_pool(*pool, "SELECT 1"));
  co_return StoreStatus();
}

Async<StoreResult<std::optional<TaskClaim>>> claim(std::shared_ptr<Pool> pool, std::string instance_id, TaskId task_id,
                                                   std::string worker_id, std::optional<Duration> ttl) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row, co_await run_one_on_pool(
                                            *pool, claim_statement(), Params(instance_id, task_id, worker_id, lease_of(ttl))));
  co_return lease_in(row, instance_id, task_id, worker_id);
}

Async<StoreStatus> release(std::shared_ptr<Pool> pool, std::string instance_id, TaskId task_id, std::string worker_id,
                           std::optional<persistence::Incarnation> of = std::nullopt);

Async<StoreResult<std::optional<persistence::ClaimedState>>> claim_loading(std::shared_ptr<Pool> pool,
                                                                           std::string instance_id, TaskId task_id,
                                                                           std::string worker_id,
                                                                           std::optional<Duration> ttl) {
  using Answer = std::optional<persistence::ClaimedState>;
  TAMZEL_CO_TRY_ASSIGN(QueryResult row,
                       co_await run_one_on_pool(*pool, claim_and_load_statement(),
                                                Params(instance_id, task_id, worker_id, lease_of(ttl))));
  TAMZEL_CO_TRY_ASSIGN(std::optional<TaskClaim> lease, lease_in(row, instance_id, task_id, worker_id));
  if (!lease) co_return Answer();
  TAMZEL_CO_TRY_ASSIGN(const bool requested, column<bool>(row, 0, 4));
  TAMZEL_CO_TRY_ASSIGN(const bool fresh, column<bool>(row, 0, 5));
  TAMZEL_CO_TRY_ASSIGN(const std::int64_t claimed_on, column<std::int64_t>(row, 0, 6));
  std::optional<history::Current> read_before;
  if (fresh) {
    TAMZEL_CO_TRY_ASSIGN(read_before, history::current_of(row, 7, instance_id));
  }
  TAMZEL_CO_TRY_ASSIGN(Answer state, co_await state_under_claim(pool, std::move(*lease),
                                                                persistence::Incarnation(claimed_on), requested,
                                                                std::move(read_before)));
  if (!state) co_return Err(BackendError::not_found(instance_id));
  co_return state;
}

// claim_loading; a claim that fails by a fault of the instance's own (the
// server refuses the claim's writes for it, its state does not decode) would
// fail so at every look, and sets the instance aside, as a poll that meets
// one does.
Async<StoreResult<std::optional<persistence::ClaimedState>>> claim_loading_or_set_aside(
    std::shared_ptr<Pool> pool, std::shared_ptr<SetAside> set_aside, std::string instance_id, TaskId task_id,
    std::string worker_id, std::optional<Duration> ttl) {
  auto claimed = co_await claim_loading(std::move(pool), instance_id, task_id, std::move(worker_id), ttl);
  if (!claimed) set_aside->failed(instance_id, claimed.error(), UtcInstant::now());
  co_return claimed;
}

Async<StoreStatus> extend(std::shared_ptr<Pool> pool, std::string instance_id, TaskId task_id, std::string worker_id,
                          Duration additional, std::optional<persistence::Incarnation> of) {
  // Rounded to the interval's microseconds, as a lease is.
  const std::optional<PgInterval> interval = interval_of(additional);
  if (!interval) {
    co_return Err(BackendError::backend("cannot extend a claim by " + additional.debug_text() +
                                        ": longer than 2^63 nanoseconds"));
  }
  TAMZEL_CO_TRY_ASSIGN(QueryResult row,
                       co_await run_one_on_pool(*pool, extend_statement(),
                                                Params(instance_id, worker_id, *interval, task_id, incarnation_param(of))));
  co_return disambiguate_writeback(row, instance_id, task_id, worker_id);
}

Async<StoreStatus> release(std::shared_ptr<Pool> pool, std::string instance_id, TaskId task_id, std::string worker_id,
                           std::optional<persistence::Incarnation> of) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult row,
                       co_await run_one_on_pool(*pool, release_statement(),
                                                Params(instance_id, worker_id, task_id, incarnation_param(of))));
  TAMZEL_CO_TRY(disambiguate_writeback(row, instance_id, task_id, worker_id));
  // A released claim that leaves its instance ready at the task it was taken
  // for (a worker let go of a task without running it) is announced, as every
  // write that leaves an instance ready is: no other worker would look
  // before its next poll tick. The release has committed by then: a refused
  // announcement costs only itself (announce_alone), and the release is never
  // made twice.
  TAMZEL_CO_TRY_ASSIGN(const std::optional<DefinitionHash> ready, column<std::optional<DefinitionHash>>(row, 0, 3));
  if (!ready) co_return StoreStatus();
  persistence::TaskWakeupHint hint{instance_id, task_id, *ready, {}, std::nullopt};
  TAMZEL_CO_TRY_ASSIGN(hint.tags, column<std::vector<std::string>>(row, 0, 4));
  co_return co_await announce_alone(*pool, wakeup::build_hint_announcement(hint));
}

}  // namespace

Async<StoreResult<std::optional<persistence::ClaimedState>>> state_under_claim(
    std::shared_ptr<Pool> pool, TaskClaim lease, persistence::Incarnation claimed_on, bool requested,
    std::optional<history::Current> read_before) {
  using Answer = std::optional<persistence::ClaimedState>;
  StoreResult<std::optional<history::Current>> current = std::move(read_before);
  if (!*current || !(*current)->data) current = co_await history::read_current(*pool, *lease.instance_id);
  if (!current || !*current || !(*current)->data || (*current)->incarnation != claimed_on) {
    // The claim is held and nobody else would end it before its lease;
    // unless its instance was replaced, which took the claim with it.
    (void)co_await release(pool, *lease.instance_id, lease.task_id, lease.worker_id, claimed_on);
    if (!current) co_return Err(std::move(current).error());
    co_return Answer();
  }
  history::Current& read = **current;
  // A state that cannot be read cannot be run. Its claim is kept until the
  // lease ends: meanwhile every poll passes the instance by and reaches the
  // work behind it, where a claim let go at once would have the instance
  // met again, first in line, at every look.
  TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, history::snapshot_of(read));
  snapshot.trace_parent = std::move(read.trace_parent);
  co_return Answer(
      persistence::ClaimedState{std::move(lease), std::move(snapshot), read.version, read.incarnation, requested});
}

std::string_view claim_insert_tail() {
  static constexpr std::string_view kTail = R"sql(
ON CONFLICT (instance_id) DO UPDATE SET
task_id = EXCLUDED.task_id,
worker_id = EXCLUDED.worker_id,
claimed_at = now(),
expires_at = EXCLUDED.expires_at
WHERE tamzel_workflow_claims.expires_at IS NOT NULL
AND tamzel_workflow_claims.expires_at <= now()
RETURNING instance_id, FLOOR(EXTRACT(EPOCH FROM claimed_at))::BIGINT AS claimed_epoch,
FLOOR(EXTRACT(EPOCH FROM expires_at))::BIGINT AS expires_epoch)sql";
  return kTail;
}

std::string replaced_holder_column(std::string_view claims) {
  // Every part of a statement reads the claims table as it stood before the
  // statement: a row there for the instance is the lapsed lease the upsert
  // replaced (a live one would have kept the claim from being taken).
  return "(SELECT pc.worker_id FROM tamzel_workflow_claims pc WHERE pc.instance_id = " + std::string(claims) +
         ".instance_id) AS taken_over_from";
}

std::string claim_mark_query(std::string_view claims, int lease) {
  return R"sql(marked AS (
UPDATE tamzel_workflow_snapshots m
SET claimed_version = m.history_version,
claimed_until = COALESCE(now() + $)sql" +
         std::to_string(lease) + R"sql(::interval, 'infinity')
FROM )sql" + std::string(claims) +
         R"sql( c
WHERE m.instance_id = c.instance_id
RETURNING 1
))sql";
}

std::string_view unmarked_row_clause() {
  return "AND (s.claimed_version IS DISTINCT FROM s.history_version OR s.claimed_until <= now())\n";
}

std::optional<PgInterval> lease_of(std::optional<Duration> ttl) {
  if (!ttl || *ttl > kLongestEndingLease) return std::nullopt;
  return interval_of(*ttl);
}

TaskClaim lease_taken(std::string instance_id, TaskId task_id, std::string worker_id, std::int64_t claimed_epoch,
                      std::optional<std::int64_t> expires_epoch) {
  TaskClaim lease;
  lease.instance_id = std::make_shared<const std::string>(std::move(instance_id));
  lease.task_id = task_id;
  lease.worker_id = std::move(worker_id);
  lease.claimed_at = epoch_secs(claimed_epoch);
  if (expires_epoch) lease.expires_at = epoch_secs(*expires_epoch);
  return lease;
}

Async<StoreResult<std::optional<TaskClaim>>> PostgresBackend::claim_task(std::string_view instance_id, TaskId task_id,
                                                                         std::string_view worker_id,
                                                                         std::optional<Duration> ttl) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.claim_task", {"instance_id", instance_id},
              {"task_id", log::Debug{task_id.debug_text()}}, {"worker_id", worker_id},
              {"ttl", log::Debug{debug_duration(ttl)}}, {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), task_id, worker = std::string(worker_id), ttl] {
        return claim(pool, id, task_id, worker, ttl);
      });
}

Async<StoreResult<std::optional<persistence::ClaimedState>>> PostgresBackend::claim_and_load(
    std::string_view instance_id, TaskId task_id, std::string_view worker_id, std::optional<Duration> ttl) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.claim_task", {"instance_id", instance_id},
              {"task_id", log::Debug{task_id.debug_text()}}, {"worker_id", worker_id},
              {"ttl", log::Debug{debug_duration(ttl)}}, {"db.system", "postgresql"}),
      [pool = pool_, set_aside = set_aside_, id = std::string(instance_id), task_id, worker = std::string(worker_id),
       ttl] { return claim_loading_or_set_aside(pool, set_aside, id, task_id, worker, ttl); });
}

Async<StoreStatus> PostgresBackend::extend_task_claim(std::string_view instance_id, TaskId task_id,
                                                      std::string_view worker_id, Duration additional,
                                                      std::optional<persistence::Incarnation> of) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.extend_task_claim", {"instance_id", instance_id},
              {"task_id", log::Debug{task_id.debug_text()}}, {"worker_id", worker_id},
              {"additional_duration", log::Debug{additional.debug_text()}}, {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), task_id, worker = std::string(worker_id), additional, of] {
        return extend(pool, id, task_id, worker, additional, of);
      });
}

Async<StoreStatus> PostgresBackend::release_task_claim(std::string_view instance_id, TaskId task_id,
                                                       std::string_view worker_id,
                                                       std::optional<persistence::Incarnation> of) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.release_task_claim", {"instance_id", instance_id},
              {"task_id", log::Debug{task_id.debug_text()}}, {"worker_id", worker_id}, {"db.system", "postgresql"}),
      [pool = pool_, id = std::string(instance_id), task_id, worker = std::string(worker_id), of] {
        return release(pool, id, task_id, worker, of);
      });
}

Async<StoreStatus> PostgresBackend::ping() { return answer_of(pool_); }

}  // namespace tamzel::postgres
