#pragma once
// Decisions every walk of the engine shares: which chain a keyed branch node
// takes, and how long a failed task waits before its next attempt.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/bytes.hpp"
#include "core/base/result.hpp"
#include "core/model/snapshot.hpp"
#include "core/model/task.hpp"
#include "core/model/value_copies.hpp"
#include "core/model/workflow.hpp"
#include "core/time/duration.hpp"
#include "core/time/instant.hpp"
#include "persistence/backend.hpp"
#include "runtime/error.hpp"

namespace tamzel::runtime::helpers {

// The expected-type text of a key function output that is not a JSON string.
inline constexpr std::string_view kBranchKeyType = "String (branch key)";

struct ChosenBranch {
  std::string key;  // the key as decoded, also when the default chain is taken
  const WorkflowContinuation* chain = nullptr;
};

// Reads the key function's output as exactly one JSON string (whitespace
// around it allowed) and picks the chain keyed by it, else the default.
// Errors: a codec decode error naming the branch node's TaskId for any other
// output; NoMatchingBranch when no chain matches and there is no default.
Result<ChosenBranch, RuntimeError> resolve_branch(std::string_view node_id, const Bytes& key_output,
                                                  const std::map<std::string, OwnedNode>& chains,
                                                  const WorkflowContinuation* default_chain);

// Exponential back-off of one task node's retries, built fresh each time a
// walk reaches the node: no jitter, no limit on the total wait.
class RetryBackoff {
 public:
  // Without a policy no retry is allowed: the first failure is final.
  explicit RetryBackoff(const std::optional<RetryPolicy>& policy);

  // The wait before the next attempt, or none once the retries are used up.
  // The first wait is the initial delay as given (even above the maximum);
  // each later one multiplies the previous wait, as 32-bit float seconds, by
  // the multiplier, unless it has already reached the maximum, and is then
  // capped at the maximum. A product that is not a finite, non-negative
  // duration saturates at the largest duration.
  std::optional<Duration> next_delay();

  std::uint32_t attempts() const { return attempts_; }

 private:
  std::uint32_t attempts_ = 0;
  std::uint32_t max_retries_ = 0;
  Duration initial_delay_;
  float multiplier_ = 1.0f;
  std::optional<Duration> max_delay_;
  std::optional<Duration> current_;
};

// Whether a task that has just failed may run again: only under a retry
// policy, and while the failures recorded for it (none before the first)
// number fewer than max_retries, so a body runs at most max_retries + 1
// times and max_retries 0 means no retry at all. Once failures are
// recorded, the policy recorded with them counts: a run resumed under a
// changed policy finishes the count it started. Every engine path that
// retries a task (task step, branch walk, pooled worker) asks this.
bool may_retry(const std::optional<RetryPolicy>& policy, const TaskRetryState* record);

// Whether a task's deadline has passed by `now`; never without a deadline.
// A body's result that arrives at or after the deadline has timed out like
// a body still running there: a body is not cut short while it runs (a
// Python body cannot be), so a late result is common, and every path that
// runs a task (task step, branch walk, worker) must judge it alike.
bool deadline_passed(const std::optional<TaskDeadline>& deadline, UtcInstant now);

// The failure of a task whose deadline passed, as every path reports it:
// the deadline record's task and its timeout in whole milliseconds.
RuntimeError task_timed_out(const TaskDeadline& deadline);

// A task body's output as its result, unless the store could not keep it
// with the instance of `snapshot` (see SnapshotStore::check_result_size):
// then the task's own failure, with the store's refusal as its text, so
// that it is retried under the task's policy and then fails the instance,
// like an output the body could not encode. Every engine path that takes a
// body's output (task step, branch walk, pooled worker) asks this.
// `copies` are the copies the moves after the task keep of its output (the
// task index's, as the engine that runs it stores them), which the check
// counts too.
Result<SharedBytes, RuntimeError> storable_output(const persistence::SnapshotStore& store,
                                                  const WorkflowSnapshot& snapshot, TaskId task_id,
                                                  std::string_view node_id, SharedBytes output,
                                                  const ValueCopies& copies);

// Whether `error` is a store's refusal of a value as too large to keep with
// its instance (BackendError::too_large). A move that meets one can never be
// made: unlike a failure of the store itself, it does not pass.
bool refused_as_too_large(const RuntimeError& error);

// Whether `error` is a store's refusal of a change of an instance for that
// instance's own data: a value too large to keep with it
// (refused_as_too_large), or a change the server refused
// (BackendError::refused). The same change meets it at every attempt.
bool refused_for_the_instance(const BackendError& error);
bool refused_for_the_instance(const RuntimeError& error);

// How often a running task's deadline is compared with the clock: half the
// time left (none left once it has passed), never below 1 ms so a passed
// deadline is not polled in a busy loop, never above 1 s so a far deadline
// is still looked at every second.
Duration deadline_check_interval(const TaskDeadline& deadline, UtcInstant now = UtcInstant::now());

// `d` as 32-bit float seconds times `factor`, converted back to the nearest
// nanosecond; negative, NaN or too large products give Duration::max().
Duration mul_f32_saturating(Duration d, float factor);

}  // namespace tamzel::runtime::helpers
