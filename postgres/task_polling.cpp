// Finding the tasks a worker may run now. One polling statement picks the
// candidates through the index on the stored ordering key (the database's
// clock decides which rows are ready); the walk then moves on due delays
// and timed-out signal waits, applies the rules that need the decoded
// snapshot, and builds the tasks. Nothing is reserved: the claim decides
// between workers.
//
// The plain poll (find_available_tasks) hands out whole snapshots, their
// outputs read by a second statement. A worker's poll (find_runnable_tasks)
// reads no blob at all: the claim that follows loads the state the worker
// runs from, so each task's snapshot is read once.
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/base/try.hpp"
#include "core/model/current_task.hpp"
#include "core/text/debug_quote.hpp"
#include "core/graph/waits.hpp"
#include "postgres/backend.hpp"
#include "postgres/claim_lease.hpp"
#include "postgres/history.hpp"
#include "postgres/op_span.hpp"
#include "postgres/poll_statements.hpp"
#include "postgres/snapshot_blob.hpp"
#include "postgres/snapshot_row.hpp"
#include "postgres/snapshot_save.hpp"
#include "postgres/sql.hpp"

namespace tamzel::postgres {

namespace {

using InProgress = WorkflowSnapshotState::InProgress;
using namespace poll_sql;

// The candidate window of one polling statement starts at the limit and
// doubles while candidates that offer nothing fill it, up to this many
// rows. The statement leaves out what the database can judge, but the walk
// still skips a delay due by the database's clock and not yet by this
// process's, and (for the plain poll) a task that already has its result.
constexpr std::int64_t kMaxWindow = 4096;

// How soon a worker looks again for what its poll passed over because
// another transaction held it (a request whose instance's row or event gate
// was held, a ready row), when nothing else sends it to look: the holder
// may commit without announcing anything.
constexpr Duration kLookAgain = Duration::from_secs(1);

std::vector<std::string> hex_texts(const std::vector<DefinitionHash>& hashes) {
  std::vector<std::string> texts;
  texts.reserve(hashes.size());
  for (const DefinitionHash& hash : hashes) texts.push_back(hash.to_hex());
  return texts;
}

// The filter of one poll: the worker's tags, and the definitions it runs
// (none: the plain poll, any definition, a task with a result skipped,
// whole snapshots handed out).
struct PollFilter {
  std::vector<std::string> tags;
  std::optional<std::vector<std::string>> definitions;
};

// The shape of a poll's statement.
PollShape shape_of(const PollFilter& filter, bool stored_key, bool claiming, std::int64_t window) {
  return PollShape{!filter.tags.empty(), filter.definitions.has_value(), stored_key, claiming, window};
}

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

// A poll that claims its first task, with the lease it takes.
struct Lease {
  std::optional<Duration> ttl;
};

// One row of the polling statement.
struct Candidate {
  std::string instance_id;
  std::optional<std::string> position_kind;
  std::optional<TaskId> task_id;  // the row's current task
  std::optional<std::string> trace_parent;
  DefinitionHash definition_hash;
  // The row's: what the poll read, claimed or moves on is of this instance.
  persistence::Incarnation incarnation;
  // Whole snapshots only; a worker's poll reads a parked row's on its own.
  std::shared_ptr<WorkflowSnapshot> snapshot;
  bool requested = false;  // a pending request nobody holds
  bool failed_here = false;  // its task failed last on the asking worker
  // Set when the claiming poll took the row's claim for the asking worker.
  std::optional<TaskClaim> lease;
  bool lease_requested = false;  // a request of the instance was stored
  bool claim_lost = false;       // the claiming poll lost the row's claim
  // The state the claim covers, or the state of a parked first row, when
  // the statement could read it.
  std::optional<history::Current> read_state;
  // A parked first row of a claiming poll: moving it on also claims the
  // task it moves to, with this lease.
  std::optional<Lease> claim_when_moved;
};

// Every row is read (and every blob decoded) before anything is moved on,
// so a row that does not decode fails the call with nothing changed.
Async<StoreResult<std::vector<Candidate>>> read_candidates(Pool& pool, const std::string& sql, std::int64_t window,
                                                           double aging, const PollFilter& filter,
                                                           const std::string& worker_id,
                                                           const std::optional<Lease>& claiming,
                                                           const std::vector<std::string>& set_aside) {
  Params params(window, aging);
  if (!filter.tags.empty()) params.add(filter.tags);
  if (filter.definitions) params.add(*filter.definitions);
  params.add(worker_id);
  if (claiming) params.add(lease_of(claiming->ttl));
  params.add(set_aside);
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows, co_await run_on_pool(pool, sql, std::move(params)));

  std::vector<Candidate> candidates;
  std::vector<std::string> with_blobs;
  for (int r = 0; r < rows.rows(); ++r) {
    Candidate c;
    TAMZEL_CO_TRY_ASSIGN(c.instance_id, column<std::string>(rows, r, 0));
    TAMZEL_CO_TRY_ASSIGN(c.position_kind, column<std::optional<std::string>>(rows, r, 1));
    TAMZEL_CO_TRY_ASSIGN(std::optional<Bytes> raw_task, column<std::optional<Bytes>>(rows, r, 2));
    if (raw_task) {
      TAMZEL_CO_TRY_ASSIGN(c.task_id, history::stored_task_id(*raw_task, c.instance_id));
    }
    TAMZEL_CO_TRY_ASSIGN(c.trace_parent, column<std::optional<std::string>>(rows, r, 3));
    TAMZEL_CO_TRY_ASSIGN(c.definition_hash, column<DefinitionHash>(rows, r, 4));
    TAMZEL_CO_TRY_ASSIGN(std::optional<Bytes> data, column<std::optional<Bytes>>(rows, r, 5));
    TAMZEL_CO_TRY_ASSIGN(c.requested, column<bool>(rows, r, 6));
    TAMZEL_CO_TRY_ASSIGN(c.failed_here, column<bool>(rows, r, 7));
    TAMZEL_CO_TRY_ASSIGN(const std::int64_t incarnation, column<std::int64_t>(rows, r, 8));
    c.incarnation = persistence::Incarnation(incarnation);
    if (claiming) {
      TAMZEL_CO_TRY_ASSIGN(std::optional<std::int64_t> claimed, column<std::optional<std::int64_t>>(rows, r, 9));
      TAMZEL_CO_TRY_ASSIGN(std::optional<std::int64_t> expires, column<std::optional<std::int64_t>>(rows, r, 10));
      TAMZEL_CO_TRY_ASSIGN(c.lease_requested, column<bool>(rows, r, 11));
      TAMZEL_CO_TRY_ASSIGN(c.claim_lost, column<bool>(rows, r, 12));
      if (claimed && c.task_id) {
        c.lease = lease_taken(c.instance_id, *c.task_id, worker_id, *claimed, expires);
        TAMZEL_CO_TRY_ASSIGN(c.lease->taken_over_from,
                             column<std::optional<std::string>>(rows, r, kTakenOverFromColumn));
      }
      // The state columns are read from the first line, which the claimed
      // (or parked) row leads; elsewhere it is read again.
      const bool parked = c.position_kind == "AtDelay" || c.position_kind == "AtSignal";
      if (r == 0 && parked) c.claim_when_moved = claiming;
      TAMZEL_CO_TRY_ASSIGN(std::optional<bool> fresh, column<std::optional<bool>>(rows, r, 13));
      if (r == 0 && (c.lease || parked) && fresh.value_or(false)) {
        TAMZEL_CO_TRY_ASSIGN(c.read_state, history::current_of(rows, kClaimedStateColumn, c.instance_id));
      }
    }
    if (data) {
      TAMZEL_CO_TRY_ASSIGN(WorkflowSnapshot snapshot, decode_snapshot(*data));
      snapshot.trace_parent = c.trace_parent;
      c.snapshot = std::make_shared<WorkflowSnapshot>(std::move(snapshot));
      with_blobs.push_back(c.snapshot->instance_id);
    }
    candidates.push_back(std::move(c));
  }
  if (with_blobs.empty()) co_return candidates;

  TAMZEL_CO_TRY_ASSIGN(QueryResult outputs, co_await run_on_pool(pool, outputs_statement(), Params(with_blobs)));
  std::unordered_map<std::string, history::TaskOutputs> by_instance;
  for (int r = 0; r < outputs.rows(); ++r) {
    TAMZEL_CO_TRY_ASSIGN(std::string instance_id, column<std::string>(outputs, r, 0));
    TAMZEL_CO_TRY_ASSIGN(Bytes raw_id, column<Bytes>(outputs, r, 1));
    TAMZEL_CO_TRY_ASSIGN(TaskId task_id, history::stored_task_id(raw_id, instance_id));
    TAMZEL_CO_TRY_ASSIGN(Bytes output, column<Bytes>(outputs, r, 2));
    by_instance[instance_id].emplace_back(task_id, share(std::move(output)));
  }
  for (Candidate& c : candidates) {
    if (!c.snapshot) continue;
    if (auto it = by_instance.find(c.snapshot->instance_id); it != by_instance.end()) {
      c.snapshot->hydrate_task_outputs(std::move(it->second));
      by_instance.erase(it);
    }
  }
  co_return candidates;
}

// One window's candidates. A claiming statement also writes: the claim of
// its first row and the mark on that row. When the server refuses that write
// for the instance's own data (a trigger or a constraint on its row), the
// statement fails as a whole and names no instance, and would fail so at
// every look while that row leads: the window is read again without the
// claim, so that its rows are taken up one at a time and the refused one
// fails alone, when the worker claims it (which sets it aside) or a move of
// it fails (pass_over).
Async<StoreResult<std::vector<Candidate>>> read_window(Pool& pool, const PollFilter& filter, bool stored_key,
                                                       std::int64_t window, double aging, const std::string& worker_id,
                                                       const std::optional<Lease>& claiming,
                                                       const std::vector<std::string>& set_aside) {
  StoreResult<std::vector<Candidate>> read =
      co_await read_candidates(pool, poll_statement(shape_of(filter, stored_key, claiming.has_value(), window)), window,
                               aging, filter, worker_id, claiming, set_aside);
  if (read || !claiming || read.error().storage_failed()) co_return read;
  TZ_EVENT(log::Level::Debug, kClaimTarget.view(),
           "the claim of a poll's first row was refused; reading the window unclaimed",
           {"error", read.error().display()});
  co_return co_await read_candidates(pool, poll_statement(shape_of(filter, stored_key, false, window)), window, aging,
                                     filter, worker_id, std::nullopt, set_aside);
}

// A parked candidate's stored state and the version (and incarnation) it
// was read at, which fence the save that moves it on.
struct Parked {
  std::shared_ptr<WorkflowSnapshot> snapshot;
  std::int32_t version = 0;
  persistence::Incarnation incarnation;
};

StoreResult<Parked> parked_from(history::Current current) {
  if (!current.data) return Parked{};
  TAMZEL_TRY_ASSIGN(WorkflowSnapshot snapshot, history::snapshot_of(current));
  snapshot.trace_parent = std::move(current.trace_parent);
  return Parked{std::make_shared<WorkflowSnapshot>(std::move(snapshot)), current.version, current.incarnation};
}

// The stored state of a parked candidate: as the poll read it, or else
// read on its own; none when the instance went meanwhile.
Async<StoreResult<Parked>> read_parked(Pool& pool, const Candidate& c) {
  if (c.read_state) co_return parked_from(*c.read_state);
  TAMZEL_CO_TRY_ASSIGN(std::optional<history::Current> current, co_await history::read_current(pool, c.instance_id));
  if (!current) co_return Parked{};
  co_return parked_from(std::move(*current));
}

struct Offered {
  bool failed_here;  // the task last failed on the asking worker
  AvailableTask task;
};

// A signal wait whose timeout passed: a buffered event still ends it as
// the event, else it ends with an empty payload. Written when this call
// saved the empty end; not when the event ended it (a later poll finds
// where it went), or the instance moved meanwhile.
Async<StoreResult<ParkedMoved>> end_timed_out_wait(PostgresBackend& backend, WorkflowSnapshot& s,
                                                   persistence::Incarnation seen_of,
                                                   const ExecutionPosition::AtSignal& wait,
                                                   std::optional<ParkedMove> fence) {
  // Without a stored version to fence on, the event is looked for first;
  // with one, the empty end is written only while no event is buffered, and
  // the event is looked for only when it was not.
  if (fence) {
    fence->unless_buffered = wait.signal_name;
  } else {
    TAMZEL_CO_TRY_ASSIGN(const bool taken, co_await backend.take_buffered_event(s.instance_id, wait));
    if (taken) co_return ParkedMoved();
  }
  const ExecutionPosition seen = wait;
  if (auto final_output = graph::end_signal_wait(s, wait, empty_bytes())) {
    s.mark_completed(std::move(*final_output));
  }
  const bool fenced = fence.has_value();
  TAMZEL_CO_TRY_ASSIGN(ParkedMoved moved, co_await save_move_or_fail(backend, s, seen, seen_of, std::move(fence)));
  // Nothing is written after it: an instance held by another transaction
  // is left for a later look, which finds the wait still there.
  if (!moved.written && fenced) TAMZEL_CO_TRY(co_await backend.take_buffered_event_unless_held(s.instance_id, wait));
  co_return moved;
}

// The task a decoded candidate offers, after moving on a due delay or a
// timed-out signal wait (saved, which announces the instance); none when
// it offers nothing now. The move is saved only on the instance read
// (`seen_of`), and as `fence` says when it is given (over the stored
// version read, perhaps claiming the task moved to), else over the
// position read.
Async<StoreResult<std::optional<Offered>>> offer(PostgresBackend& backend, std::shared_ptr<WorkflowSnapshot> s,
                                                 persistence::Incarnation seen_of, std::string_view worker_id,
                                                 bool finish_recorded, UtcInstant now,
                                                 std::optional<ParkedMove> fence = std::nullopt) {
  const auto* state = s->state.get_if<InProgress>();
  if (!state) co_return std::optional<Offered>();
  TaskId task;
  ParkedMoved moved;
  if (const auto* wait = state->position.get_if<ExecutionPosition::AtSignal>()) {
    // The database found the timeout passed; this process's clock must agree.
    if (!wait->wake_at || now < *wait->wake_at) co_return std::optional<Offered>();
    const ExecutionPosition::AtSignal ended = *wait;
    TAMZEL_CO_TRY_ASSIGN(moved, co_await end_timed_out_wait(backend, *s, seen_of, ended, std::move(fence)));
    if (!moved.written || !ended.next_task_id) co_return std::optional<Offered>();
    state = s->state.get_if<InProgress>();
    if (!state) co_return std::optional<Offered>();
  }
  if (const auto* delay = state->position.get_if<ExecutionPosition::AtDelay>()) {
    // The database found the delay due; this process's clock must agree.
    if (now < delay->wake_at) co_return std::optional<Offered>();
    const ExecutionPosition seen = state->position;
    const ExecutionPosition::AtDelay due = *delay;
    if (auto final_output = graph::pass_due_delay(*s, due)) {
      s->mark_completed(std::move(*final_output));
      TAMZEL_CO_TRY(co_await save_move_or_fail(backend, *s, seen, seen_of, std::move(fence)));
      co_return std::optional<Offered>();
    }
    task = *due.next_task_id;
    TAMZEL_CO_TRY_ASSIGN(moved, co_await save_move_or_fail(backend, *s, seen, seen_of, std::move(fence)));
    // Moved by someone else since the poll read it: whatever it offers now,
    // a later poll finds. Failed here: it offers nothing.
    if (!moved.written || !s->state.is<InProgress>()) co_return std::optional<Offered>();
  } else if (const std::optional<TaskId> current = current_task(state->position)) {
    task = *current;
    // Its worker stopped between recording the result and moving on: only
    // a worker that knows the definition can finish it.
    if (!finish_recorded && state->completed_tasks.contains(task)) co_return std::optional<Offered>();
    if (const TaskRetryState* retry = s->get_retry_state(task); retry && retry->next_retry_at > now) {
      co_return std::optional<Offered>();
    }
  } else {
    co_return std::optional<Offered>();
  }

  const auto* moved_to = s->state.get_if<InProgress>();
  std::optional<SharedBytes> input = moved_to->completed_tasks.empty() ? s->initial_input : s->get_last_task_output();
  if (!input) co_return std::optional<Offered>();

  Offered out{s->has_failed_on_worker(task, worker_id), AvailableTask{}};
  out.task.instance_id = std::make_shared<const std::string>(s->instance_id);
  out.task.task_id = task;
  out.task.definition_hash = s->definition_hash;
  out.task.input = or_empty(std::move(*input));
  out.task.trace_parent = s->trace_parent;
  if (moved.claim) {
    // The task is claimed already, the state it covers the one just saved.
    out.task.claimed = std::make_shared<persistence::ClaimedState>(
        persistence::ClaimedState{std::move(*moved.claim), *s, moved.version, seen_of, moved.requests_may_wait});
  }
  out.task.snapshot = std::move(s);
  co_return std::optional(std::move(out));
}

// What one row of a worker's poll gives: a task at which the row stands
// (taken as it is: the claim loads the state and decides), or a parked row
// moved on.
Async<StoreResult<std::optional<Offered>>> take(PostgresBackend& backend, const Candidate& c,
                                                std::string_view worker_id, UtcInstant now) {
  if (c.claim_lost) co_return std::optional<Offered>();
  if (at_task_kind(c.position_kind) && c.task_id) {
    Offered out{c.failed_here, AvailableTask{}};
    out.task.instance_id = std::make_shared<const std::string>(c.instance_id);
    out.task.task_id = *c.task_id;
    out.task.definition_hash = c.definition_hash;
    out.task.trace_parent = c.trace_parent;
    if (c.lease) {
      TAMZEL_CO_TRY_ASSIGN(std::optional<persistence::ClaimedState> state,
                           co_await state_under_claim(backend.pool(), *c.lease, c.incarnation, c.lease_requested,
                                                      c.read_state));
      if (!state) co_return std::optional<Offered>();
      out.task.claimed = std::make_shared<persistence::ClaimedState>(std::move(*state));
    }
    co_return std::optional(std::move(out));
  }
  TAMZEL_CO_TRY_ASSIGN(Parked parked, co_await read_parked(*backend.pool(), c));
  if (!parked.snapshot) co_return std::optional<Offered>();
  ParkedMove fence;
  fence.seen_version = parked.version;
  if (c.claim_when_moved) {
    fence.claim_for = std::string(worker_id);
    fence.lease = lease_of(c.claim_when_moved->ttl);
  }
  co_return co_await offer(backend, std::move(parked.snapshot), parked.incarnation, worker_id, true, now,
                           std::move(fence));
}

// What one ready candidate offers: whole snapshots as read, otherwise the
// row as it stands (see take).
Async<StoreResult<std::optional<Offered>>> take_up(PostgresBackend& backend, Candidate& c, std::string_view worker_id,
                                                   UtcInstant now) {
  if (c.snapshot) co_return co_await offer(backend, std::move(c.snapshot), c.incarnation, worker_id, false, now);
  co_return co_await take(backend, c, worker_id, now);
}

// An instance a poll could not take up (its state does not decode, a move
// of it failed, a request for it could not be applied): the failure is
// that instance's alone. It is logged, naming the instance, and the poll
// goes on with the others. A fault of the instance's own sets it aside, so
// that no look meets it again before its pause runs out or a write for it
// is announced (see SetAside), and is logged only where SetAside says (not
// again at a look an announcement brought); a failure of the storage itself
// leaves it to the next look. A claim the poll took on it is let go of (by
// the caller) unless the state itself cannot be read, which keeps its claim
// until the lease ends (see state_under_claim).
void pass_over(PostgresBackend& backend, const std::string& instance_id, const BackendError& error) {
  if (!backend.set_aside().failed(instance_id, error, UtcInstant::now())) return;
  TZ_EVENT(log::Level::Warn, kClaimTarget.view(), "poll passed over an instance it could not take up",
           {"instance_id", instance_id}, {"error", error.display()});
}

// The claims a failing poll took for the tasks it was about to hand on:
// nobody would run them before their leases ran out.
Async<void> let_go_of(PostgresBackend& backend, const std::vector<Offered>& offered) {
  for (const Offered& o : offered) {
    if (!o.task.claimed) continue;
    const persistence::TaskClaim& claim = o.task.claimed->claim;
    (void)co_await backend.release_task_claim(*claim.instance_id, claim.task_id, claim.worker_id,
                                              o.task.claimed->incarnation);
  }
}

// The parked instance kept when this filter last asked for its next due
// time, once it has come due by this process's clock: moved on from the
// state read then, fenced by that version, and its next task claimed for
// the asking worker, in one statement. None when nothing is kept, it is
// not due yet, or it moved meanwhile; the poll then looks as usual.
Async<StoreResult<std::optional<Offered>>> move_on_ahead(PostgresBackend& backend, const std::string& filter_key,
                                                         std::string_view worker_id, const Lease& lease) {
  std::optional<ParkedAhead> ahead = backend.due_ahead().take(filter_key);
  const UtcInstant now = UtcInstant::now();
  if (!ahead || now < ahead->due) co_return std::optional<Offered>();
  const std::string instance_id = ahead->snapshot->instance_id;
  ParkedMove fence;
  fence.seen_version = ahead->version;
  fence.claim_for = std::string(worker_id);
  fence.lease = lease_of(lease.ttl);
  fence.as_a_poll_finds_it = true;
  StoreResult<std::optional<Offered>> moved =
      co_await offer(backend, std::move(ahead->snapshot), ahead->incarnation, worker_id, true, now, std::move(fence));
  if (!moved && !moved.error().storage_failed()) {
    pass_over(backend, instance_id, moved.error());
    co_return std::optional<Offered>();
  }
  co_return moved;
}

Async<StoreResult<std::vector<AvailableTask>>> poll(PostgresBackend backend, std::string worker_id, std::size_t limit,
                                                    Duration aging_interval, PollFilter filter,
                                                    std::optional<Lease> claiming = std::nullopt) {
  if (filter.definitions && filter.definitions->empty()) co_return std::vector<AvailableTask>();
  const bool stored_key = aging_interval.as_millis() == kStoredKeyAging.as_millis();
  const double aging = aging_secs(aging_interval);
  constexpr auto kMaxLimit = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  const std::int64_t wanted = static_cast<std::int64_t>(std::min(limit, kMaxLimit));

  std::vector<Offered> offered;
  // The first failure of one instance: answered only when the poll offers
  // nothing, so that a store that fails every call still fails the poll.
  std::optional<BackendError> passed_over;
  // What this process keeps for the filter (see DueAhead).
  static const std::vector<std::string> kAnyDefinition;
  const std::string filter_key = DueAhead::key_of(filter.tags, filter.definitions ? *filter.definitions : kAnyDefinition);
  if (claiming && limit > 0) {
    StoreResult<std::optional<Offered>> ahead = co_await move_on_ahead(backend, filter_key, worker_id, *claiming);
    if (!ahead) {
      passed_over = ahead.error();
    } else if (*ahead) {
      offered.push_back(std::move(**ahead));
    }
  }
  // Whether something was passed over, held by another transaction (a
  // request whose instance's row or event gate was held, a ready row): the
  // worker looks again shortly (see DueAhead::look_again).
  bool request_held = false;
  // The instance read ahead, moved on and claimed, is all this poll offers:
  // the worker looks again once it has run it. The polling statement is
  // still made once, for the pending requests it finds.
  const bool moved_ahead = !offered.empty();
  const std::vector<std::string> set_aside = backend.set_aside().held_at(UtcInstant::now());
  std::unordered_set<std::string> seen;
  std::int64_t window = wanted;
  for (bool first = true; first || (!moved_ahead && offered.size() < limit); first = false) {
    // A window claims only while nothing is offered yet, so that the claimed
    // task, which leads its window's order, is the first offered.
    const std::optional<Lease> lease = offered.empty() ? claiming : std::nullopt;
    StoreResult<std::vector<Candidate>> read =
        co_await read_window(*backend.pool(), filter, stored_key, window, aging, worker_id, lease, set_aside);
    if (!read) {
      co_await let_go_of(backend, offered);
      co_return Err(std::move(read).error());
    }
    std::vector<Candidate> candidates = std::move(read).value();
    const UtcInstant now = UtcInstant::now();
    bool any_new = false;
    bool lost = false;
    std::int64_t ready_rows = 0;
    for (Candidate& candidate : candidates) {
      if (candidate.requested) {
        // A pending request is applied by every poll that finds it, however
        // much ready work comes before it: it overtakes that work, so the
        // instance is paused or cancelled before the worker's next task
        // rather than after the whole backlog. The statement found nobody
        // holding the instance, as of its snapshot; a claim taken since then
        // (a task claimed, a due delay moved on and its next task claimed) is
        // looked for again under the row lock, and its holder applies the
        // request once its task has settled. One it cannot apply now (its
        // row held, its state unreadable) is left for a later look; a
        // failure is logged in its own span.
        if (seen.insert(candidate.instance_id).second) {
          const StoreResult<RequestsLook> looked =
              co_await backend.apply_requests_unless_held(candidate.instance_id, candidate.task_id);
          if (!looked) pass_over(backend, candidate.instance_id, looked.error());
          request_held = request_held || (looked && looked->held);
        }
        continue;
      }
      ++ready_rows;
      if (moved_ahead || offered.size() >= limit) continue;
      lost = lost || candidate.claim_lost;
      // Behind a lost claim another worker is polling too: the tasks of
      // this window are left to a claiming round rather than offered
      // unclaimed, where the claim that follows would race that worker.
      if (lost && !candidate.claim_lost && at_task_kind(candidate.position_kind)) continue;
      // A later, wider window starts with the candidates already walked.
      if (!seen.insert(candidate.instance_id).second) {
        // Walked already, and not offered then: a claim on it is dropped.
        if (candidate.lease) {
          (void)co_await backend.release_task_claim(candidate.instance_id, candidate.lease->task_id, worker_id,
                                                    candidate.incarnation);
        }
        continue;
      }
      any_new = true;
      StoreResult<std::optional<Offered>> task = co_await take_up(backend, candidate, worker_id, now);
      if (!task) {
        pass_over(backend, candidate.instance_id, task.error());
        if (candidate.lease && task.error().kind != BackendError::Kind::Serialization) {
          (void)co_await backend.release_task_claim(candidate.instance_id, candidate.lease->task_id, worker_id,
                                                    candidate.incarnation);
        }
        // One instance's own fault fails no poll; a failure of the storage
        // fails one that has nothing else to offer.
        if (!passed_over && task.error().storage_failed()) passed_over = std::move(task).error();
        continue;
      }
      if (*task) offered.push_back(std::move(**task));
    }
    const bool exhausted = ready_rows < window;
    if (exhausted || !any_new || window >= kMaxWindow) break;
    window = std::min(window > kMaxWindow / 2 ? kMaxWindow : window * 2, kMaxWindow);
  }

  // A worker's poll that offers nothing may have passed over a ready row
  // another transaction held as it read (SKIP LOCKED says nothing of what
  // it skipped), and the holder may commit without announcing anything: one
  // read without a lock tells. Only an idle worker pays for it.
  bool held = request_held;
  if (offered.empty() && !passed_over && filter.definitions) {
    Params params(*filter.definitions);
    if (!filter.tags.empty()) params.add(filter.tags);
    params.add(set_aside);
    StoreResult<QueryResult> probed =
        co_await run_on_pool(*backend.pool(), ready_probe_statement(!filter.tags.empty()), std::move(params));
    if (!probed) co_return Err(std::move(probed).error());
    TAMZEL_CO_TRY_ASSIGN(const bool ready, column<bool>(*probed, 0, 0));
    held = held || ready;
  }
  backend.due_ahead().look_again(filter_key,
                                 held ? std::optional(UtcInstant::now().saturating_add(kLookAgain)) : std::nullopt);
  if (offered.empty() && passed_over) co_return Err(std::move(*passed_over));
  std::stable_sort(offered.begin(), offered.end(),
                   [](const Offered& a, const Offered& b) { return !a.failed_here && b.failed_here; });
  std::vector<AvailableTask> tasks;
  tasks.reserve(offered.size());
  for (Offered& o : offered) tasks.push_back(std::move(o.task));
  TZ_EVENT(log::Level::Debug, kClaimTarget.view(), "available tasks found", {"count", tasks.size()});
  co_return tasks;
}

// The earlier of two moments, either of which may be none.
std::optional<UtcInstant> earlier(std::optional<UtcInstant> a, std::optional<UtcInstant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The earliest due time ahead; the parked instance due then, when the
// statement read it, is kept for the filter's next poll. A parked state that
// does not decode is not kept: the poll that meets it once it is due
// reports it, and the due time stands. The looks this process owes before
// then come first: one for a request passed over while held, and one at the
// end of a pause of an instance set aside, which the worker waits for as it
// waits for a delay's end.
Async<StoreResult<std::optional<UtcInstant>>> next_due(PostgresBackend backend, std::vector<std::string> tags,
                                                       std::vector<std::string> definitions) {
  if (definitions.empty()) co_return std::optional<UtcInstant>();
  const std::string key = DueAhead::key_of(tags, definitions);
  backend.due_ahead().keep(key, std::nullopt);
  const UtcInstant now = UtcInstant::now();
  Params params(now, definitions);
  if (!tags.empty()) params.add(tags);
  TAMZEL_CO_TRY_ASSIGN(QueryResult rows,
                       co_await run_on_pool(*backend.pool(), next_due_statement(!tags.empty()), std::move(params)));
  const std::optional<UtcInstant> again =
      earlier(backend.due_ahead().look_again_at(key), backend.set_aside().next_end(now));
  if (rows.rows() == 0) co_return again;
  TAMZEL_CO_TRY_ASSIGN(const UtcInstant due, column<UtcInstant>(rows, 0, 0));
  if (again && *again < due) co_return again;
  TAMZEL_CO_TRY_ASSIGN(std::optional<std::string> parked_id, column<std::optional<std::string>>(rows, 0, 1));
  if (parked_id) {
    StoreResult<history::Current> current = history::current_of(rows, 2, *parked_id);
    StoreResult<Parked> parked = current ? parked_from(std::move(current).value()) : Err(std::move(current).error());
    if (parked && parked->snapshot) {
      backend.due_ahead().keep(key,
                               ParkedAhead{due, parked->version, parked->incarnation, std::move(parked->snapshot)});
    }
  }
  co_return due;
}

}  // namespace

Async<StoreResult<std::vector<AvailableTask>>> PostgresBackend::find_available_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.find_available_tasks", {"worker_id", worker_id},
              {"limit", limit}, {"aging_interval", log::Debug{aging_interval.debug_text()}},
              {"worker_tags", log::Debug{debug_tags(worker_tags)}}, {"db.system", "postgresql"}),
      [self = *this, worker = std::string(worker_id), limit, aging_interval, filter = PollFilter{worker_tags, std::nullopt}] {
        return poll(self, worker, limit, aging_interval, filter);
      });
}

Async<StoreResult<std::vector<AvailableTask>>> PostgresBackend::find_and_claim_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes,
    std::optional<Duration> ttl) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.find_available_tasks", {"worker_id", worker_id},
              {"limit", limit}, {"aging_interval", log::Debug{aging_interval.debug_text()}},
              {"worker_tags", log::Debug{debug_tags(worker_tags)}}, {"db.system", "postgresql"}),
      [self = *this, worker = std::string(worker_id), limit, aging_interval,
       filter = PollFilter{worker_tags, hex_texts(definition_hashes)}, ttl] {
        return poll(self, worker, limit, aging_interval, filter, Lease{ttl});
      });
}

Async<StoreResult<std::optional<UtcInstant>>> PostgresBackend::next_due_time(
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return in_op_span<kClaimTarget>(TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.next_due_time",
                                          {"worker_tags", log::Debug{debug_tags(worker_tags)}},
                                          {"db.system", "postgresql"}),
                                  [self = *this, tags = worker_tags, definitions = hex_texts(definition_hashes)] {
                                    return next_due(self, tags, definitions);
                                  });
}

Async<StoreResult<std::vector<AvailableTask>>> PostgresBackend::find_runnable_tasks(
    std::string_view worker_id, std::size_t limit, Duration aging_interval,
    const std::vector<std::string>& worker_tags, const std::vector<DefinitionHash>& definition_hashes) {
  return in_op_span<kClaimTarget>(
      TZ_SPAN(log::Level::Info, kClaimTarget.view(), "db.find_available_tasks", {"worker_id", worker_id},
              {"limit", limit}, {"aging_interval", log::Debug{aging_interval.debug_text()}},
              {"worker_tags", log::Debug{debug_tags(worker_tags)}}, {"db.system", "postgresql"}),
      [self = *this, worker = std::string(worker_id), limit, aging_interval,
       filter = PollFilter{worker_tags, hex_texts(definition_hashes)}] {
        return poll(self, worker, limit, aging_interval, filter);
      });
}

}  // namespace tamzel::postgres
