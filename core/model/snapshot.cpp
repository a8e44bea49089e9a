/*
 * Implements the snapshot's value operations: byte helpers, state transitions, result bookkeeping,
 * retry and deadline timing, and readers. Each transition tests the current WorkflowSnapshotState
 * alternative and returns without change when it does not apply. Transitions that replace or drop
 * a results map first call set_results_aside, so outputs_outside_results keeps the sizes of
 * outputs a store still holds. updated_at is written only through stamp, in whole Unix seconds.
 * Retry waits come from retry_delay_ms and offset_by_millis, which saturate instead of
 * overflowing.
 */
#include "core/model/snapshot.hpp"

#include <cmath>
#include <cstring>
#include <limits>

namespace tamzel {

bool bytes_equal(const SharedBytes& a, const SharedBytes& b) {
  // The same handle, two nulls included, is equal at once. Otherwise sizes are compared, then
  // bytes; memcmp is skipped at size 0, where a handle may be null.
  if (a == b) return true;
  const std::size_t na = size_of(a);
  const std::size_t nb = size_of(b);
  if (na != nb) return false;
  return na == 0 || std::memcmp(a->data(), b->data(), na) == 0;
}

const SharedBytes& empty_bytes() {
  // Built once on first use; every or_empty caller shares this one buffer.
  static const SharedBytes empty = std::make_shared<const Bytes>();
  return empty;
}

namespace {

// Indexed by the variant index, so the order must match ExecutionPosition::Variant's alternatives.
constexpr std::string_view kPositionNames[] = {"NotStarted", "AtTask",   "AtFork", "AtJoin",
                                               "AtDelay",    "AtSignal", "InLoop"};
// Same rule: the order must match WorkflowSnapshotState::Variant.
constexpr std::string_view kStateNames[] = {"InProgress", "Completed", "Failed", "Cancelled", "Paused"};

// Whole milliseconds of a span, saturated at the 64-bit width the deadline
// record keeps.
std::uint64_t whole_millis(Duration d) {
  const u128 ms = d.as_millis();
  // A span of more than UINT64_MAX whole milliseconds becomes UINT64_MAX.
  return ms > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(ms);
}

// The retry wait: initial delay (whole ms) times multiplier^(attempts - 1),
// the power taken in f32 and the product in f64, then converted to a signed
// 64-bit count the way a saturating cast does (NaN gives 0).
std::int64_t retry_delay_ms(const RetryPolicy& policy, std::uint32_t attempts) {
  // record_retry increments attempts before calling, so attempts is at least 1 there and exponent
  // does not wrap.
  const std::uint32_t exponent = attempts - 1;
  // Example: initial delay 100 ms, multiplier 2.0, attempts 3 gives exponent 2, factor 4.0 and 400
  // ms.
  const float factor =
      exponent == 0 ? 1.0f : std::pow(policy.backoff_multiplier, static_cast<float>(exponent));
  const double ms = static_cast<double>(factor) * static_cast<double>(policy.initial_delay.as_millis());
  // An infinite factor times a 0 ms delay gives NaN, which maps to 0.
  if (std::isnan(ms)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  // A negative multiplier with an odd exponent makes ms negative; values at or below -2^63
  // saturate to the minimum.
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// now + ms, saturating at both ends of the instant range.
UtcInstant offset_by_millis(UtcInstant now, std::int64_t ms) {
  if (ms >= 0) return now.saturating_add(Duration::from_millis(static_cast<std::uint64_t>(ms)));
  // A negative wait moves the instant back. Its magnitude comes from unsigned negation, which also
  // covers INT64_MIN, whose magnitude 2^63 fits in 64 unsigned bits.
  return now.saturating_sub(Duration::from_millis(std::uint64_t{0} - static_cast<std::uint64_t>(ms)));
}

}  // namespace

bool operator==(const WorkflowSnapshot& a, const WorkflowSnapshot& b) {
  // has_value is compared first, so neither optional is dereferenced while empty.
  const bool same_input = a.initial_input.has_value() == b.initial_input.has_value() &&
                          (!a.initial_input || bytes_equal(*a.initial_input, *b.initial_input));
  return a.instance_id == b.instance_id && a.definition_hash == b.definition_hash && a.state == b.state &&
         a.created_at == b.created_at && a.updated_at == b.updated_at && same_input &&
         a.task_deadline == b.task_deadline && a.task_retries == b.task_retries &&
         a.loop_iterations == b.loop_iterations && a.task_priority == b.task_priority &&
         a.task_tags == b.task_tags && a.trace_parent == b.trace_parent &&
         a.last_output_pending == b.last_output_pending;
}

std::string_view ExecutionPosition::kind_text() const { return kPositionNames[value_.index()]; }

std::string_view WorkflowSnapshotState::name() const { return kStateNames[value_.index()]; }

const CompletedTasks* WorkflowSnapshotState::completed_tasks() const {
  if (auto* s = get_if<InProgress>()) return &s->completed_tasks;
  if (auto* s = get_if<Paused>()) return &s->completed_tasks;
  if (auto* s = get_if<Cancelled>()) return &s->completed_tasks;
  return nullptr;
}

CompletedTasks* WorkflowSnapshotState::completed_tasks() {
  // The const_cast only restores the non-constness this overload was called with.
  return const_cast<CompletedTasks*>(std::as_const(*this).completed_tasks());
}

const ExecutionPosition* WorkflowSnapshotState::position() const {
  if (auto* s = get_if<InProgress>()) return &s->position;
  if (auto* s = get_if<Paused>()) return &s->position;
  return nullptr;
}

WorkflowSnapshot WorkflowSnapshot::with_initial_input(std::string instance_id, DefinitionHash definition_hash,
                                                      std::optional<SharedBytes> initial_input, UtcInstant now) {
  WorkflowSnapshot s;
  s.instance_id = std::move(instance_id);
  s.definition_hash = definition_hash;
  // The default ExecutionPosition is NotStarted, its first alternative, and the results map starts
  // empty.
  s.state = WorkflowSnapshotState::InProgress{};
  // A present but null input is stored as the shared empty buffer; an absent one stays absent.
  if (initial_input) s.initial_input = or_empty(std::move(*initial_input));
  s.stamp(now);
  // created_at copies the stamped value, so both fields agree to the second.
  s.created_at = s.updated_at;
  return s;
}

void WorkflowSnapshot::stamp(UtcInstant now) {
  // Unix seconds of an instant before 1970 would not fit the unsigned field.
  updated_at = now.unix_secs() < 0 ? 0 : static_cast<std::uint64_t>(now.unix_secs());
}

void WorkflowSnapshot::set_results_aside() {
  const CompletedTasks* results = state.completed_tasks();
  if (!results) return;
  // insert_or_assign overwrites a size already listed for the same task.
  for (const auto& [id, result] : *results) outputs_outside_results.insert_or_assign(id, size_of(result.output));
}

void WorkflowSnapshot::mark_completed(SharedBytes final_output, UtcInstant now) {
  // Must run before state is replaced, since the assignment below destroys the results map.
  set_results_aside();
  task_deadline.reset();
  task_retries.clear();
  loop_iterations.clear();
  state = WorkflowSnapshotState::Completed{or_empty(std::move(final_output))};
  stamp(now);
}

void WorkflowSnapshot::mark_failed(std::string error, UtcInstant now) {
  set_results_aside();
  task_deadline.reset();
  task_retries.clear();
  loop_iterations.clear();
  state = WorkflowSnapshotState::Failed{std::move(error)};
  stamp(now);
}

void WorkflowSnapshot::mark_cancelled(std::optional<std::string> reason, std::optional<std::string> cancelled_by,
                                      std::optional<TaskId> interrupted_at_task, UtcInstant now) {
  task_deadline.reset();
  CompletedTasks results;
  // Only an in-progress results map moves into the cancelled state. From paused or an earlier
  // cancel, the old map is set aside and the new state starts empty.
  if (auto* s = state.get_if<WorkflowSnapshotState::InProgress>()) {
    results = std::move(s->completed_tasks);
  } else {
    set_results_aside();
  }
  state = WorkflowSnapshotState::Cancelled{std::move(reason), std::move(cancelled_by), now, std::move(results),
                                           interrupted_at_task};
  stamp(now);
}

void WorkflowSnapshot::mark_paused(PauseRequest request, UtcInstant now) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  // Outside InProgress the request is dropped and nothing changes, not even updated_at.
  if (!s) return;
  // Only the deadline is dropped; retry and loop bookkeeping survive the pause.
  task_deadline.reset();
  // The Paused value is built fully, moving out of s, before the assignment replaces the
  // InProgress alternative that s points into.
  state = WorkflowSnapshotState::Paused{std::move(request.reason), std::move(request.paused_by), now,
                                        std::move(s->completed_tasks), std::move(s->position),
                                        s->last_completed_task_id};
  stamp(now);
}

void WorkflowSnapshot::mark_unpaused(UtcInstant now) {
  auto* s = state.get_if<WorkflowSnapshotState::Paused>();
  if (!s) return;
  state = WorkflowSnapshotState::InProgress{std::move(s->position), std::move(s->completed_tasks),
                                            s->last_completed_task_id};
  stamp(now);
}

void WorkflowSnapshot::update_position(ExecutionPosition position, UtcInstant now) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s) return;
  s->position = std::move(position);
  // The payload count of the old position no longer applies, so it resets to 0.
  payload_copies = 0;
  stamp(now);
}

void WorkflowSnapshot::mark_task_completed(TaskId task_id, SharedBytes output, UtcInstant now) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s) return;
  // Recording the same task again replaces its earlier entry.
  s->completed_tasks.insert_or_assign(task_id, TaskResult{task_id, or_empty(std::move(output))});
  // Written, the output takes the place of any the store held for the task.
  outputs_outside_results.erase(task_id);
  // get_last_task_output now returns this output.
  s->last_completed_task_id = task_id;
  last_output_pending = true;
  stamp(now);
}

void WorkflowSnapshot::remove_task_result(TaskId task_id, UtcInstant now) {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s) return;
  // The store keeps the output until the task records another.
  if (const TaskResult* removed = s->completed_tasks.get(task_id)) {
    outputs_outside_results.insert_or_assign(task_id, size_of(removed->output));
  }
  // Erasing a missing id changes nothing but the stamp. last_completed_task_id may now name a
  // removed entry, and get_last_task_output then gives none.
  s->completed_tasks.erase(task_id);
  stamp(now);
}

void WorkflowSnapshot::hydrate_task_outputs(std::vector<std::pair<TaskId, SharedBytes>> outputs) {
  CompletedTasks* results = state.completed_tasks();
  for (auto& [id, output] : outputs) {
    // Read before the lambda may move output away, so the else branch still has the size.
    const std::size_t size = size_of(output);
    // When the state keeps no results map, or update finds no entry, only the size is recorded.
    if (results && results->update(id, [&](TaskResult& r) { r.output = or_empty(std::move(output)); })) {
      outputs_outside_results.erase(id);
    } else {
      outputs_outside_results.insert_or_assign(id, size);
    }
  }
}

UtcInstant WorkflowSnapshot::record_retry(TaskId task_id, const RetryPolicy& policy, std::string error,
                                          std::optional<std::string> worker_id, UtcInstant now) {
  // try_emplace creates a zeroed state for a first failure; later failures keep their count.
  auto [it, inserted] = task_retries.try_emplace(task_id);
  TaskRetryState& r = it->second;
  if (inserted) r.next_retry_at = now;
  ++r.attempts;
  r.last_error = std::move(error);
  r.last_failed_worker = std::move(worker_id);
  // The latest policy replaces the stored one before the delay is computed, so a changed policy
  // applies from this attempt.
  r.policy = policy;
  // Example: on a first failure, attempts is 1 and exponent 0, so the wait is exactly the initial
  // delay.
  r.next_retry_at = offset_by_millis(now, retry_delay_ms(r.policy, r.attempts));
  stamp(now);
  return r.next_retry_at;
}

void WorkflowSnapshot::clear_retry_state(TaskId task_id) { task_retries.erase(task_id); }

void WorkflowSnapshot::set_task_deadline(TaskId task_id, Duration timeout, UtcInstant now) {
  // The deadline uses the full timeout; timeout_ms keeps only whole, saturated milliseconds, so a
  // later refresh drops any sub-millisecond part.
  task_deadline = TaskDeadline{task_id, now.saturating_add(timeout), whole_millis(timeout)};
}

void WorkflowSnapshot::refresh_task_deadline(UtcInstant now) {
  if (!task_deadline) return;
  // Example: a 1500 ms timeout refreshed at time t gives t + 1.5 s.
  task_deadline->deadline = now.saturating_add(Duration::from_millis(task_deadline->timeout_ms));
}

void WorkflowSnapshot::set_loop_iteration(TaskId loop_id, std::uint32_t iteration, UtcInstant now) {
  // Acts and stamps in every state, not only in progress.
  loop_iterations.insert_or_assign(loop_id, iteration);
  stamp(now);
}

void WorkflowSnapshot::set_task_hint(const TaskHint& hint) {
  // Both fields are overwritten, so a hint without a priority clears an earlier one.
  task_priority = hint.priority;
  task_tags = hint.tags;
}

const TaskResult* WorkflowSnapshot::get_task_result(TaskId task_id) const {
  const CompletedTasks* results = state.completed_tasks();
  return results ? results->get(task_id) : nullptr;
}

std::optional<SharedBytes> WorkflowSnapshot::get_task_result_bytes(TaskId task_id) const {
  const TaskResult* r = get_task_result(task_id);
  if (!r) return std::nullopt;
  // Copies the handle; the bytes stay shared.
  return r->output;
}

std::optional<SharedBytes> WorkflowSnapshot::get_last_task_output() const {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s || !s->last_completed_task_id) return std::nullopt;
  // The named entry may have been removed by remove_task_result, which gives none.
  const TaskResult* last = s->completed_tasks.get(*s->last_completed_task_id);
  if (!last) return std::nullopt;
  return last->output;
}

const TaskRetryState* WorkflowSnapshot::get_retry_state(TaskId task_id) const {
  auto it = task_retries.find(task_id);
  return it == task_retries.end() ? nullptr : &it->second;
}

bool WorkflowSnapshot::has_failed_on_worker(TaskId task_id, std::string_view worker_id) const {
  const TaskRetryState* r = get_retry_state(task_id);
  return r && r->last_failed_worker && *r->last_failed_worker == worker_id;
}

std::optional<UtcInstant> WorkflowSnapshot::delay_wake_at() const {
  auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  if (!s) return std::nullopt;
  if (auto* p = s->position.get_if<ExecutionPosition::AtFork>()) return p->wake_at;
  if (auto* p = s->position.get_if<ExecutionPosition::AtDelay>()) return p->wake_at;
  // AtSignal's wake_at is itself optional, so a wait without a timeout yields none.
  if (auto* p = s->position.get_if<ExecutionPosition::AtSignal>()) return p->wake_at;
  return std::nullopt;
}

const ExecutionPosition::AtSignal* WorkflowSnapshot::signal_wait() const {
  const auto* s = state.get_if<WorkflowSnapshotState::InProgress>();
  // A paused instance at a signal gives null, since only InProgress is checked.
  return s ? s->position.get_if<ExecutionPosition::AtSignal>() : nullptr;
}

std::optional<std::string_view> WorkflowSnapshot::position_kind() const {
  // Unlike the other position readers, this one also answers for a paused state.
  const ExecutionPosition* p = state.position();
  if (!p) return std::nullopt;
  return p->kind_text();
}

}  // namespace tamzel
