// Runs stored at a fork's join by an earlier version, given the join task's
// priority and tags by a worker that runs their definition. Schema version
// 19 marks them (migrations/versions.cpp), and a marked row is ready for no
// worker until this writes the join task's in a new version, its blob and
// its row alike, so that every later write of the run (a pause, an
// unpause, a retry's save) carries them on.
//
// A pass takes the marked runs in batches, a transaction each
// (join_hint_batch.hpp): a transaction costs its round trips and its
// commit, and a worker may meet thousands of marked runs at its first look.
#include "postgres/join_hints.hpp"

#include <algorithm>

#include "core/base/try.hpp"
#include "postgres/join_hint_batch.hpp"
#include "postgres/op_span.hpp"

namespace tamzel::postgres {

namespace {

using persistence::JoinHint;

// What a pass has come to so far.
struct Tally {
  bool held = false;  // some run stands aside still: the worker looks again later
  std::size_t mended = 0;
};

// A run that failed is that run's failure alone, as at a poll: it is named
// (as SetAside says), and one failing by a fault of its own (a state that
// does not decode, a version the server refuses) is set aside, one the
// storage failed is looked at again at the worker's next look.
void failed_alone(const PostgresBackend& backend, const std::string& instance_id, const BackendError& error,
                  Tally& tally) {
  if (backend.set_aside().failed(instance_id, error, UtcInstant::now())) {
    TZ_EVENT(log::Level::Warn, kClaimTarget.view(), "could not give a run stored at a join its join task's tags",
             {"instance_id", instance_id}, {"error", error.display()});
  }
  tally.held = tally.held || error.storage_failed();
}

void count(const PostgresBackend& backend, const Batch& batch, Tally& tally) {
  tally.held = tally.held || batch.held;
  tally.mended += batch.mended;
  for (const auto& [instance_id, error] : batch.failed) failed_alone(backend, instance_id, error, tally);
}

// One transaction, made once more without its announcements when the
// server refused those alone: an announcement is a hint, and a full
// notification queue fails no write.
Async<StoreStatus> attempt_batch(Pool& pool, const MarkedRuns& runs, Meet meet, const std::string& key, Batch& batch) {
  return announcing([&pool, &runs, meet, &key, &batch] { return mend_batch(pool, runs, meet, key, batch); });
}

// One run in a transaction of its own.
Async<void> mend_alone(const PostgresBackend& backend, const MarkedRuns& runs, const std::string& instance_id,
                       Tally& tally) {
  Batch batch;
  const StoreStatus done = co_await attempt_batch(*backend.pool(), runs, Meet::Only, instance_id, batch);
  if (done) {
    count(backend, batch, tally);
  } else {
    failed_alone(backend, instance_id, done.error(), tally);
  }
}

std::vector<DefinitionHash> definitions_of(const std::vector<JoinHint>& joins) {
  std::vector<DefinitionHash> definitions;
  for (const JoinHint& join : joins) {
    if (std::find(definitions.begin(), definitions.end(), join.definition_hash) == definitions.end()) {
      definitions.push_back(join.definition_hash);
    }
  }
  return definitions;
}

// A batch whose transaction failed after its runs were met wrote nothing.
// Failed by the storage (a session ended, a statement timed out), it says
// nothing of its runs: it is named once, and its runs are looked at again
// at the worker's next look. Failed by some run's own fault (a version the
// server refuses), each run it locked is tried in a transaction of its
// own, so that the fault is that run's alone, as it would be at a poll.
Async<void> after_failed_batch(const PostgresBackend& backend, const MarkedRuns& runs, const Batch& batch,
                               const BackendError& error, Tally& tally) {
  tally.held = tally.held || batch.locked.size() < batch.met.size();
  if (error.storage_failed()) {
    TZ_EVENT(log::Level::Warn, kClaimTarget.view(), "could not give runs stored at a join their join task's tags",
             {"count", batch.locked.size()}, {"error", error.display()});
    tally.held = tally.held || !batch.locked.empty();
    co_return;
  }
  for (const std::string& instance_id : batch.locked) co_await mend_alone(backend, runs, instance_id, tally);
}

// Every marked run of the joins' definitions, a batch after another in key
// order. Only a failed read of the marked runs fails the pass.
Async<StoreResult<bool>> mend_all(PostgresBackend backend, std::vector<JoinHint> joins, std::size_t size) {
  const MarkedRuns runs{definitions_of(joins), backend.set_aside().held_at(UtcInstant::now()),
                        static_cast<std::int64_t>(std::max<std::size_t>(size, 1)), &joins};
  Tally tally;
  std::string after;
  for (;;) {
    Batch batch;
    const StoreStatus done = co_await attempt_batch(*backend.pool(), runs, Meet::After, after, batch);
    if (!done && !batch.read) co_return Err(done.error());
    if (done) {
      count(backend, batch, tally);
    } else {
      co_await after_failed_batch(backend, runs, batch, done.error(), tally);
    }
    if (static_cast<std::int64_t>(batch.met.size()) < runs.batch) break;
    after = batch.met.back();
  }
  if (tally.mended > 0) {
    TZ_EVENT(log::Level::Info, kClaimTarget.view(), "runs stored at a join given their join task's priority and tags",
             {"count", tally.mended});
  }
  co_return tally.held;
}

}  // namespace

Async<StoreResult<bool>> mend_join_hints_in_batches(PostgresBackend backend, std::vector<JoinHint> joins,
                                                    std::size_t batch) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.mend_join_hints", {"db.system", "postgresql"}),
      [backend = std::move(backend), joins = std::move(joins), batch] { return mend_all(backend, joins, batch); });
}

Async<StoreResult<bool>> PostgresBackend::mend_join_hints(const std::vector<JoinHint>& joins) {
  return mend_join_hints_in_batches(*this, joins, kMendBatch);
}

}  // namespace tamzel::postgres
