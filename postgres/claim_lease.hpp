#pragma once
// What every statement that takes a claim shares: how the lease is passed,
// how a claim row conflicts with a lease already stored, and how the lease
// taken is read back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/async.hpp"
#include "core/time/duration.hpp"
#include "persistence/backend.hpp"
#include "postgres/client/pg_types.hpp"
#include "postgres/history.hpp"

namespace tamzel::postgres {

// Follows `INSERT INTO tamzel_workflow_claims (instance_id, task_id,
// worker_id, expires_at) SELECT ...`: the conflict clause takes over only an
// expired lease, so a claimer that lost the race to a lease that has just
// become live gets nothing rather than a lease it does not hold. Returns the
// instance, then the lease's start and end as whole epoch seconds.
std::string_view claim_insert_tail();

// A column `taken_over_from` for a row of `claims` (a query or alias that
// took claims, with their instances): the worker whose lapsed lease the
// claim replaced, NULL for a claim on an instance nobody held.
std::string replaced_holder_column(std::string_view claims);

// The query `marked AS (...)`, to be put among a WITH's queries after the
// one named `claims` that takes claims and returns their instances: marks
// each such instance's row with the version the claim covers and the end
// of the lease whose interval is parameter `lease` (a number), so that a
// poller's re-check of a row it locks passes over a row claimed since its
// snapshot was taken. The mark ends with the next version or the lease.
std::string claim_mark_query(std::string_view claims, int lease);

// What a poll asks of a row's mark: none, or one that has ended.
std::string_view unmarked_row_clause();

// The lease as a claim statement takes it: none for one that never ends.
std::optional<PgInterval> lease_of(std::optional<Duration> ttl);

// The lease read back from claim_insert_tail's epoch columns.
persistence::TaskClaim lease_taken(std::string instance_id, TaskId task_id, std::string worker_id,
                                   std::int64_t claimed_epoch, std::optional<std::int64_t> expires_epoch);

// The state a claim just taken on the instance `claimed_on` covers:
// `read_before`, when the claiming statement read it as the row stands
// (pass none otherwise), or else read now that the claim is held, so
// nothing stored before it is missed (the row cannot move under a live
// claim but by its holder). None, with the claim released, when the
// instance went meanwhile (also when another replaced it: its claims went
// with it); a failed read releases it too.
Async<StoreResult<std::optional<persistence::ClaimedState>>> state_under_claim(
    std::shared_ptr<Pool> pool, persistence::TaskClaim lease, persistence::Incarnation claimed_on, bool requested,
    std::optional<history::Current> read_before);

}  // namespace tamzel::postgres
