// Finding the tasks a worker may run now. One polling statement picks the
// candidates in aged-priority order (the database's clock decides which
// delays are due), a second reads all their outputs; the walk then moves on
// due delays, applies the rules that need the decoded snapshot, and builds
// the tasks. Nothing is reserved: the claim decides between workers.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/base/try.hpp"
#include "core/text/debug_quote.hpp"
#include "persistence/signal_wait.hpp"
#include "postgres/backend.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

namespace {

using InProgress = WorkflowSnapshotState::InProgress;

// Lines 12-20 are the eligibility clause (no live claim, no pending
// request); the tag clause goes in between only for a worker with tags.
constexpr std::string_view kPollHead = R"sql(SELECT r.instance_id, h.data, r.trace_parent
FROM (
SELECT s.instance_id, s.history_version, s.trace_parent
FROM tamzel_workflow_snapshots s
WHERE s.status = 'InProgress'
AND (
s.position_kind = 'AtTask'
OR (s.position_kind IN ('AtDelay', 'AtSignal')
AND s.delay_wake_at IS NOT NULL
AND s.delay_wake_at <= now())
)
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
constexpr std::string_view kTagClause = "AND s.task_tags <@ $3";
// A worker of given definitions (hex texts, the last parameter) is offered
// nothing else, so an instance it would not run never takes its place.
constexpr std::string_view kDefinitionClause =
    "AND s.definition_hash = ANY(ARRAY(SELECT decode(h, 'hex') FROM unnest(${}::text[]) AS h))";

// In-progress instances with a pending pause or cancel request that no
// live claim holds: nobody would apply the request before their next task,
// and no poll offers them while it is pending.
constexpr std::string_view kUnheldRequests = R"sql(SELECT s.instance_id, s.current_task_id
FROM tamzel_workflow_snapshots s
WHERE s.status = 'InProgress'
AND EXISTS (
SELECT 1 FROM tamzel_workflow_signals sig
WHERE sig.instance_id = s.instance_id
)
AND NOT EXISTS (
SELECT 1 FROM tamzel_workflow_claims c
WHERE c.instance_id = s.instance_id
AND (c.expires_at IS NULL OR c.expires_at > now())
)
AND s.definition_hash = ANY(ARRAY(SELECT decode(h, 'hex') FROM unnest($1::text[]) AS h))
LIMIT 256)sql";
constexpr std::string_view kPollTail = R"sql(
ORDER BY
(s.task_priority - EXTRACT(EPOCH FROM (now() - s.updated_at)) / $2) ASC,
s.updated_at ASC
LIMIT $1
FOR UPDATE OF s SKIP LOCKED
) r
JOIN tamzel_workflow_snapshot_history h
ON h.instance_id = r.instance_id AND h.version = r.history_version)sql";

constexpr std::string_view kOutputs = R"sql(SELECT instance_id, task_id, output FROM tamzel_workflow_tasks
WHERE instance_id = ANY($1) AND status = 'completed' AND output IS NOT NULL)sql";

// The candidate window of one polling statement starts at the limit and
// doubles while candidates that are not ready fill it, up to this many rows:
// a window no wider than the limit would let an instance that stays unready
// (a task whose result is stored but never moved on, a retry far ahead) sit
// at the head of the order and starve every ready instance behind it.
constexpr std::int64_t kMaxWindow = 4096;

std::string poll_statement(bool with_tags, bool with_definitions) {
  std::string sql(kPollHead);
  if (with_tags) sql += kTagClause;
  if (with_definitions) {
    std::string clause(kDefinitionClause);
    clause.replace(clause.find("{}"), 2, with_tags ? "4" : "3");
    sql += "\n" + clause;
  }
  sql += kPollTail;
  return sql;
}

std::vector<std::string> hex_texts(const std::vector<DefinitionHash>& hashes) {
  std::vector<std::string> texts;
  texts.reserve(hashes.size());
  for (const DefinitionHash& hash : hashes) texts.push_back(hash.to_hex());
  return texts;
}

// The filter of one poll: the worker's tags, and the definitions it runs
// (none: the plain poll, any definition, a task with a result skipped).
struct PollFilter {
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> definitions;
};

// Seconds per priority step: whole milliseconds, at least one second.
double aging_secs(Duration aging_interval) {
  const double secs = static_cast<double>(aging_interval.as_millis()) / 1000.0;
  return std::max(secs, 1.0);
}

std::string debug_tags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    out += text::debug_quote(tags[i]);
  }
  return out + "]";
}

// The candidates of one window, decoded and with their outputs put back.
Async<StoreResult<std::vector<std::shared_ptr<WorkflowSnapshot>>>> read_candidates(
    Pool& pool, const std::string& sql, std::int64_t window, double aging, const PollFilter& filter) {
  Params params(window, aging);
  if (!filter.tags.empty()) params.add(filter.tags);
  if (filter.definitions) params.add(*filter.definitions);
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on_pool(pool, sql, params));

  // Every row is decoded before anything is moved on, so a blob that does
  // not decode fails the call with nothing changed.
  std::vector<std::shared_ptr<WorkflowSnapshot>> snapshots;
  std::vector<std::string> ids;
  for (int r = 0; r < rows.rows(); ++r) {
    TAMZEL_CO_TRY_ASSIGN(Bytes data, column<Bytes>(rows, r, 1));
    TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, decode_snapshot(data));
    TAMZEL_CO_TRY_ASSIGN(snapshot.trace_parent, column<std::optional<std::string>>(rows, r, 2));
    ids.push_back(snapshot.instance_id);
    snapshots.push_back(std::make_shared<WorkflowSnapshot>(std::move(snapshot)));
  }
  if (snapshots.empty()) co_return snapshots;

  TAMZEL_CO_TRY_ASSIGN(QueryResult outputs, co_await run_on_pool(pool, kOutputs, Params(ids)));
  std::unordered_map<std::string, history::TaskOutputs> by_instance;
  for (int r = 0; r < outputs.rows(); ++r) {
    TAMZEL_CO_TRY_ASSIGN(std::string instance_id, column<std::string>(outputs, r, 0));
    TAMZEL_CO_TRY_ASSIGN(Bytes raw_id, column<Bytes>(outputs, r, 1));
    TAMZEL_CO_TRY_ASSIGN(TaskId task_id, history::stored_task_id(raw_id, instance_id));
    TAMZEL_CO_TRY_ASSIGN(Bytes output, column<Bytes>(outputs, r, 2));
    by_instance[instance_id].emplace_back(task_id, share(std::move(output)));
  }
  for (auto& snapshot : snapshots) {
    if (auto it = by_instance.find(snapshot->instance_id); it != by_instance.end()) {
      snapshot->hydrate_task_outputs(std::move(it->second));
      by_instance.erase(it);
    }
  }
  co_return snapshots;
}

struct Offered {
  bool failed_here;  // the task last failed on the asking worker
  AvailableTask task;
};

// The task a candidate offers, after moving on a due delay (saved, which
// announces the instance); none when it offers nothing now.
// A signal wait whose timeout passed: a buffered event still ends it as
// the event, else it ends with an empty payload. Answers the snapshot as
// saved, none when the instance moved meanwhile or now offers nothing.
Async<StoreResult<bool>> end_timed_out_wait(PostgresBackend& backend, WorkflowSnapshot& s,
                                            const ExecutionPosition::AtSignal& wait) {
  TAMZEL_CO_TRY_ASSIGN(const bool taken, co_await backend.take_buffered_event(s.instance_id, wait));
  if (taken) co_return false;  // a later poll finds where it went
  const ExecutionPosition seen = wait;
  if (auto final_output = persistence::end_signal_wait(s, wait, empty_bytes())) {
    s.mark_completed(std::move(*final_output));
  }
  co_return co_await save_snapshot_unless_moved(backend, s, seen);
}

Async<StoreResult<std::optional<Offered>>> offer(PostgresBackend& backend, std::shared_ptr<WorkflowSnapshot> s,
                                                 std::string_view worker_id, bool finish_recorded, UtcInstant now) {
  const auto* state = s->state.get_if<InProgress>();
  if (!state) co_return std::optional<Offered>();
  TaskId task;
  if (const auto* wait = state->position.get_if<ExecutionPosition::AtSignal>()) {
    // The database found the timeout passed; this process's clock must agree.
    if (!wait->wake_at || now < *wait->wake_at) co_return std::optional<Offered>();
    const ExecutionPosition::AtSignal ended = *wait;
    TAMZEL_CO_TRY_ASSIGN(const bool saved, co_await end_timed_out_wait(backend, *s, ended));
    if (!saved || !ended.next_task_id) co_return std::optional<Offered>();
    state = s->state.get_if<InProgress>();
  }
  if (const auto* delay = state->position.get_if<ExecutionPosition::AtDelay>()) {
    // The database found the delay due; this process's clock must agree.
    if (now < delay->wake_at) co_return std::optional<Offered>();
    const ExecutionPosition seen = state->position;
    if (!delay->next_task_id) {
      SharedBytes final_output = s->get_task_result_bytes(delay->delay_id).value_or(empty_bytes());
      s->mark_completed(std::move(final_output));
      TAMZEL_CO_TRY(co_await save_snapshot_unless_moved(backend, *s, seen));
      co_return std::optional<Offered>();
    }
    task = *delay->next_task_id;
    s->update_position(ExecutionPosition::AtTask{task});
    TAMZEL_CO_TRY_ASSIGN(const bool saved, co_await save_snapshot_unless_moved(backend, *s, seen));
    // Moved by someone else since the poll read it: whatever it offers now,
    // a later poll finds.
    if (!saved) co_return std::optional<Offered>();
  } else if (const auto* at = state->position.get_if<ExecutionPosition::AtTask>()) {
    task = at->task_id;
    // Its worker stopped between recording the result and moving on: only
    // a worker that knows the definition can finish it.
    if (!finish_recorded && state->completed_tasks.contains(task)) co_return std::optional<Offered>();
    if (const TaskRetryState* retry = s->get_retry_state(task); retry && retry->next_retry_at > now) {
      co_return std::optional<Offered>();
    }
  } else {
    co_return std::optional<Offered>();
  }

  const auto* moved = s->state.get_if<InProgress>();
  std::optional<SharedBytes> input = moved->completed_tasks.empty() ? s->initial_input : s->get_last_task_output();
  if (!input) co_return std::optional<Offered>();

  Offered out{s->has_failed_on_worker(task, worker_id), AvailableTask{}};
  out.task.instance_id = std::make_shared<const std::string>(s->instance_id);
  out.task.task_id = task;
  out.task.definition_hash = s->definition_hash;
  out.task.input = or_empty(std::move(*input));
  out.task.trace_parent = s->trace_parent;
  out.task.snapshot = std::move(s);
  co_return std::optional(std::move(out));
}

// Applies, through this store's own atomic check operations, the requests
// of instances of these definitions that nobody holds.
Async<StoreStatus> apply_unheld_requests(PostgresBackend& backend, const std::vector<std::string>& definitions) {
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on_pool(*backend.pool(), kUnheldRequests, Params(definitions)));
  for (int r = 0; r < rows.rows(); ++r) {
    TAMZEL_CO_TRY_ASSIGN(std::string instance_id, column<std::string>(rows, r, 0));
    TAMZEL_CO_TRY_ASSIGN(std::optional<Bytes> raw_task, column<std::optional<Bytes>>(rows, r, 1));
    std::optional<TaskId> at_task;
    if (raw_task) {
      TAMZEL_CO_TRY_ASSIGN(at_task, history::stored_task_id(*raw_task, instance_id));
    }
    TAMZEL_CO_TRY_ASSIGN(const bool cancelled, co_await backend.check_and_cancel(instance_id, at_task));
    if (!cancelled) TAMZEL_CO_TRY(co_await backend.check_and_pause(instance_id));
  }
  co_return StoreStatus();
}

Async<StoreResult<std::vector<AvailableTask>>> poll(PostgresBackend backend, std::string worker_id, std::size_t limit,
                                                    Duration aging_interval, PollFilter filter) {
  if (filter.definitions) {
    if (filter.definitions->empty()) co_return std::vector<AvailableTask>();
    TAMZEL_CO_TRY(co_await apply_unheld_requests(backend, *filter.definitions));
  }
  const std::string sql = poll_statement(!filter.tags.empty(), filter.definitions.has_value());
  const double aging = aging_secs(aging_interval);
  constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t wanted = static_cast<std::int64_t>(std::min(limit, kMaxLimit));

  std::vector<Offered> offered;
  std::unordered_set<std::string> seen;
  std::int64_t window = wanted;
  while (offered.size() < limit) {
    TAMZEL_CO_TRY_ASSIGN(auto candidates, co_await read_candidates(*backend.pool(), sql, window, aging, filter));
    const UtcInstant now = UtcInstant::now();
    bool any_new = false;
    for (auto& candidate : candidates) {
      if (offered.size() >= limit) break;
      // A later, wider window starts with the candidates already walked.
      if (!seen.insert(candidate->instance_id).second) continue;
      any_new = true;
      TAMZEL_CO_TRY_ASSIGN(std::optional<Offered> task, co_await offer(backend, std::move(candidate), worker_id,
                                                                              filter.definitions.has_value(), now));
      if (task) offered.push_back(std::move(*task));
    }
    const bool exhausted = static_cast<std::int64_t>(candidates.size()) < window;
    if (exhausted || !any_new || window >= kMaxWindow) break;
    window = std::min(window > kMaxWindow / 2 ? kMaxWindow : window * 2, kMaxWindow);
  }

  std::stable_sort(offered.begin(), offered.end(),
                   [](const Offered& a, const Offered& b) { return !a.failed_here && b.failed_here; });
  std::vector<AvailableTask> tasks;
  tasks.reserve(offered.size());
  for (Offered& o : offered) tasks.push_back(std::move(o.task));
  TZ_EVENT(log::Level::Debug, kClaimTarget.view(), "available tasks found", {"count", tasks.size()});
  co_return tasks;
}

}  // namespace

Async<StoreResult<std::vector<AvailableTask>>> PostgresBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.find_available_tasks", {"worker_id", worker_id},
              {"limit", limit}, {"aging_interval", log::Debug{aging_interval.debug_text()}},
              {"worker_tags", log::Debug{debug_tags(worker_tags)}}, {"db.system", "postgresql"}),
      poll(*this, std::string(worker_id), limit, aging_interval, PollFilter{worker_tags, std::nullopt}));
}

Async<StoreResult<std::vector<AvailableTask>>> PostgresBackend::find_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.find_available_tasks", {"worker_id", worker_id},
              {"limit", limit}, {"aging_interval", log::Debug{aging_interval.debug_text()}},
              {"worker_tags", log::Debug{debug_tags(worker_tags)}}, {"db.system", "postgresql"}),
      poll(*this, std::string(worker_id), limit, aging_interval,
           PollFilter{worker_tags, hex_texts(definition_hashes)}));
}

}  // namespace tamzel::postgres
