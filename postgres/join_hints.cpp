// Runs stored at a fork's join by an earlier version, given the join task's
// priority and tags by a worker that runs their definition. Schema version
// 19 marks them (migrations/versions.cpp), and a marked row is ready for no
// worker until this writes the join task's in a new version, its blob and
// its row alike, so that every later write of the run (a pause, an
// unpause, a retry's save) carries them on.
#include <algorithm>

#include "core/base/try.hpp"
#include "postgres/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

namespace {

using persistence::JoinHint;

// How many marked rows one read names (the LIMIT below); the pass reads on
// after the last.
constexpr int kBatch = 64;

// The marked rows of the definitions $1 (hex texts) after $2, in key order
// through the index of marked rows (it holds those alone), but the
// instances this process has set aside ($3).
constexpr std::string_view kMarked = R"sql(
SELECT s.instance_id FROM tamzel_workflow_snapshots s
WHERE s.join_hint_stale AND s.instance_id > $2
AND s.definition_hash = ANY(ARRAY(SELECT decode(h, 'hex') FROM unnest($1::text[]) AS h))
AND s.instance_id <> ALL($3::text[])
ORDER BY s.instance_id
LIMIT 64)sql";

// Ends the mark of the row locked at version $2, unless a live claim holds
// the run: its holder writes what it ran from, and a version written under
// it would fail that holder's settle and have the join run twice. Read
// under the row lock, which every claimer takes before it writes its
// claim, so that no claim committed before is missed and none is taken
// until this transaction ends.
constexpr std::string_view kUnmark = R"sql(
UPDATE tamzel_workflow_snapshots SET join_hint_stale = FALSE
WHERE instance_id = $1 AND join_hint_stale AND history_version = $2
AND NOT EXISTS (
SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = $1 AND (c.expires_at IS NULL OR c.expires_at > now())
)
RETURNING 1)sql";

// What became of one marked run.
enum class Mend : unsigned char {
  Done,       // it carries its join's priority and tags now
  Held,       // another transaction or a live claim holds it: a later pass looks again
  NotServed,  // it stands at no join among the worker's: left for a worker that knows it
};

// The hint of the join `snapshot` stands at, in progress or paused, when
// `joins` has it for the snapshot's definition.
const TaskHint* join_hint_of(const std::vector<JoinHint>& joins, const WorkflowSnapshot& snapshot) {
  using S = WorkflowSnapshotState;
  const ExecutionPosition* position = nullptr;
  if (const auto* running = snapshot.state.get_if<S::InProgress>()) position = &running->position;
  if (const auto* paused = snapshot.state.get_if<S::Paused>()) position = &paused->position;
  const auto* at = position ? position->get_if<ExecutionPosition::AtJoin>() : nullptr;
  if (at == nullptr) return nullptr;
  const auto found = std::find_if(joins.begin(), joins.end(), [&](const JoinHint& join) {
    return join.definition_hash == snapshot.definition_hash && join.hint.id == at->join_id;
  });
  return found == joins.end() ? nullptr : &found->hint;
}

Async<StoreResult<Mend>> give_up(Transaction& tx, Mend why) {
  TAMZEL_CO_TRY(co_await rollback(tx));
  co_return why;
}

// One marked run, in one transaction under its row lock: passed over while
// another transaction holds the row (a poll never waits for one instance),
// then unmarked and saved with the join's hint. The save fires the trigger
// that makes the row ready, now unmarked, and announces it.
Async<StoreResult<Mend>> mend_one(Pool& pool, const std::string& instance_id, const std::vector<JoinHint>& joins) {
  TAMZEL_CO_TRY_ASSIGN(Transaction tx, co_await begin_on_pool(pool));
  TAMZEL_CO_TRY_ASSIGN(
      std::optional<history::Locked> locked,
      co_await history::lock_snapshot_for_mutation(tx.connection(), instance_id, history::RowWait::SkipHeld));
  if (!locked) co_return co_await give_up(tx, Mend::Held);
  WorkflowSnapshot& snapshot = locked->snapshot;
  const TaskHint* hint = join_hint_of(joins, snapshot);
  if (hint == nullptr) co_return co_await give_up(tx, Mend::NotServed);
  TAMZEL_CO_TRY_ASSIGN(QueryResult unmarked,
                       co_await run_on(tx.connection(), kUnmark, Params(instance_id, locked->version)));
  if (unmarked.rows() == 0) co_return co_await give_up(tx, Mend::Held);
  snapshot.set_task_hint(*hint);
  snapshot.trace_parent = std::move(locked->trace_parent);
  TAMZEL_CO_TRY(co_await run_save_statement(tx.connection(), snapshot));
  TAMZEL_CO_TRY(co_await commit(tx));
  co_return Mend::Done;
}

std::vector<std::string> hex_texts_of(const std::vector<JoinHint>& joins) {
  std::vector<std::string> texts;
  for (const JoinHint& join : joins) {
    std::string text = join.definition_hash.to_hex();
    if (std::find(texts.begin(), texts.end(), text) == texts.end()) texts.push_back(std::move(text));
  }
  return texts;
}

// Every marked run of the joins' definitions, one after another. A run
// that fails is that run's failure alone, as at a poll: it is named (as
// SetAside says), and the pass goes on with the others; one failing by a
// fault of its own (a state that does not decode, a version the server
// refuses) is set aside, one the storage failed is looked at again at the
// worker's next look. Only a failed read of the marked rows fails the pass.
Async<StoreResult<bool>> mend_all(PostgresBackend backend, std::vector<JoinHint> joins) {
  const std::vector<std::string> definitions = hex_texts_of(joins);
  const std::vector<std::string> set_aside = backend.set_aside().held_at(UtcInstant::now());
  bool held = false;
  std::size_t mended = 0;
  std::string after;
  for (int read = kBatch; read == kBatch;) {
    TAMZEL_CO_TRY_ASSIGN(QueryResult marked,
                         co_await run_on_pool(*backend.pool(), kMarked, Params(definitions, after, set_aside)));
    read = marked.rows();
    for (int row = 0; row < read; ++row) {
      TAMZEL_CO_TRY_ASSIGN(after, column<std::string>(marked, row, 0));
      const StoreResult<Mend> mend = co_await mend_one(*backend.pool(), after, joins);
      if (!mend) {
        if (backend.set_aside().failed(after, mend.error(), UtcInstant::now())) {
          TZ_EVENT(log::Level::Warn, kClaimTarget.view(), "could not give a run stored at a join its join task's tags",
                   {"instance_id", after}, {"error", mend.error().display()});
        }
        held = held || mend.error().storage_failed();
        continue;
      }
      mended += *mend == Mend::Done;
      held = held || *mend == Mend::Held;
    }
  }
  if (mended > 0) {
    TZ_EVENT(log::Level::Info, kClaimTarget.view(), "runs stored at a join given their join task's priority and tags",
             {"count", mended});
  }
  co_return held;
}

}  // namespace

Async<StoreResult<bool>> PostgresBackend::mend_join_hints(const std::vector<JoinHint>& joins) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.mend_join_hints", {"db.system", "postgresql"}),
      [self = *this, joins] { return mend_all(self, joins); });
}

}  // namespace tamzel::postgres
