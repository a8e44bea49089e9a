/*
 * Holds decision helpers shared by the engine's walks: decoding a branch key and looking up its
 * chain, judging retries and back-off waits, testing deadlines and their poll intervals, and
 * classifying store refusals. All are plain functions except RetryBackoff. Its next_delay must be
 * called once per failure, in order, because each wait grows from the previous one kept in
 * current_.
 */
#include "runtime/execution/helpers.hpp"

#include <cmath>

#include "core/text/json_reader.hpp"

namespace tamzel::runtime::helpers {

Result<ChosenBranch, RuntimeError> resolve_branch(std::string_view node_id, const Bytes& key_output,
                                                  const std::map<std::string, OwnedNode>& chains,
                                                  const WorkflowContinuation* default_chain) {
  text::JsonReader reader(as_text(key_output));
  auto key = reader.read_text();
  // finish runs only after a string was read, so any text after the key is rejected. When the read
  // itself failed, the read's own error is the one reported below.
  auto end = key ? reader.finish() : text::JsonResult<void>();
  if (!key || !end) {
    const auto& error = key ? end.error() : key.error();
    return Err(CodecError(CodecError::Decode{TaskId::from(node_id), std::string(kBranchKeyType), error.display()}));
  }
  std::string key_text = std::move(*key).take();
  if (auto it = chains.find(key_text); it != chains.end()) return ChosenBranch{std::move(key_text), it->second.get()};
  if (default_chain) return ChosenBranch{std::move(key_text), default_chain};
  return Err(WorkflowError(WorkflowError::NoMatchingBranch{std::string(node_id), std::move(key_text)}));
}

bool may_retry(const std::optional<RetryPolicy>& policy, const TaskRetryState* record) {
  if (!policy) return false;
  // Once failures are recorded, the limit stored with them wins over the current policy. For
  // example, recorded max_retries 2 with attempts 2 gives false even if the policy now allows 5.
  const std::uint32_t limit = record ? record->policy.max_retries : policy->max_retries;
  const std::uint32_t failed_before = record ? record->attempts : 0;
  return failed_before < limit;
}

bool deadline_passed(const std::optional<TaskDeadline>& deadline, UtcInstant now) {
  return deadline && now >= deadline->deadline;
}

RuntimeError task_timed_out(const TaskDeadline& deadline) {
  return WorkflowError(WorkflowError::TaskTimedOut{deadline.task_id, Duration::from_millis(deadline.timeout_ms)});
}

bool refused_as_too_large(const RuntimeError& error) {
  const BackendError* refused = error.as<BackendError>();
  return refused != nullptr && refused->too_large;
}

bool refused_for_the_instance(const BackendError& error) { return error.too_large || error.refused; }

bool refused_for_the_instance(const RuntimeError& error) {
  const BackendError* refused = error.as<BackendError>();
  return refused != nullptr && refused_for_the_instance(*refused);
}

Result<SharedBytes, RuntimeError> storable_output(const persistence::SnapshotStore& store,
                                                  const WorkflowSnapshot& snapshot, TaskId task_id,
                                                  std::string_view node_id, SharedBytes output,
                                                  const ValueCopies& copies) {
  output = or_empty(std::move(output));
  auto kept = store.check_result_size(snapshot, task_id, "the output of task '" + std::string(node_id) + "'", output,
                                      copies);
  if (!kept) return Err(RuntimeError::from(text_failure(kept.error().display())));
  return output;
}

Duration deadline_check_interval(const TaskDeadline& deadline, UtcInstant now) {
  const Duration remaining = deadline.deadline.duration_since(now);
  // Halved to the nanosecond, rounding down; an odd second gives half a second.
  const Duration half(remaining.secs / 2,
                      static_cast<std::uint32_t>(remaining.secs % 2) * 500'000'000u + remaining.nanos / 2);
  constexpr Duration kMin = Duration::from_millis(1);
  constexpr Duration kMax = Duration::from_secs(1);
  // For example, 3.4 s left halves to 1.7 s and is clamped to 1 s. 300 ms left gives 150 ms. 1.5
  // ms left gives 0.75 ms, which is raised to 1 ms.
  if (half <= kMin) return kMin;
  if (half >= kMax) return kMax;
  return half;
}

Duration mul_f32_saturating(Duration d, float factor) {
  // Multiplied as 32-bit float seconds, the precision of the multiplier
  // itself; the product's rounding is part of the documented wait sequence.
  const float secs = static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1e9f;
  const float product = secs * factor;
  if (!(product >= 0.0f)) return Duration::max();  // negative or NaN
  // Widening an f32 is exact, so this is the nearest nanosecond of the
  // product itself; none means it is beyond 2^64 seconds (or infinite).
  return Duration::from_secs_f64(static_cast<double>(product)).value_or(Duration::max());
}

RetryBackoff::RetryBackoff(const std::optional<RetryPolicy>& policy) {
  if (!policy) return;
  max_retries_ = policy->max_retries;
  initial_delay_ = policy->initial_delay;
  multiplier_ = policy->backoff_multiplier;
  max_delay_ = policy->max_delay;
}

std::optional<Duration> RetryBackoff::next_delay() {
  // attempts_ counts the waits handed out so far. Without a policy max_retries_ stays 0, so the
  // very first call returns none.
  if (attempts_ >= max_retries_) return std::nullopt;
  ++attempts_;
  Duration next;
  if (!current_) {
    next = initial_delay_;
  } else if (max_delay_) {
    // Once the previous wait has reached the maximum, it is reused without multiplying, so the
    // wait stays at the cap. For example, initial 1 s, multiplier 2 and max 5 s give 1, 2, 4, 5, 5
    // s. An initial delay above the max is cut to the max on the second call.
    next = *current_ < *max_delay_ ? mul_f32_saturating(*current_, multiplier_) : *current_;
    if (next > *max_delay_) next = *max_delay_;
  } else {
    next = mul_f32_saturating(*current_, multiplier_);
  }
  // current_ keeps the wait just returned as the base of the next multiplication.
  current_ = next;
  return next;
}

}  // namespace tamzel::runtime::helpers
