#pragma once
// Numbers and settings as callers hand them in (float seconds, a 64-bit
// multiplier, any priority byte) and their checked conversion into the
// model's types. Whatever cannot be held faithfully is refused here, before
// it can reach a definition or a stored snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/result.hpp"
#include "core/model/error.hpp"
#include "core/model/task.hpp"
#include "core/time/duration.hpp"

namespace tamzel {

// Float seconds as a duration, rounded to the nearest nanosecond of the
// exact value. Not finite, below zero or 2^64 s and more is refused with
// BuildError::InvalidNumber naming `subject`; -0.0 counts as zero.
Result<Duration, BuildError> checked_seconds(double secs, std::string_view subject);

// A backoff multiplier must stay finite as a 32-bit float (a NaN or an
// infinity could not be read back from a stored snapshot) and must not be
// negative: its powers would alternate in sign, and a negative wait means
// something different to every engine. Refused with InvalidNumber
// ("backoff_multiplier must be a finite non-negative number").
Result<float, BuildError> checked_multiplier(double multiplier);

struct RetrySettings {
  std::uint32_t max_retries = 2;
  double initial_delay_secs = 1.0;
  double backoff_multiplier = 2.0;
};

struct TaskSettings {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<double> timeout_secs;
  std::optional<RetrySettings> retries;
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> version;
  std::optional<std::uint8_t> priority;
};

// Texts move over unchanged; seconds become durations (subjects
// "timeout_secs", "initial_delay_secs"); the multiplier becomes the nearest
// 32-bit float ("backoff_multiplier"); no max_delay is set; absent tags
// become an empty list; a priority outside 1..5 becomes absent.
Result<TaskMetadata, BuildError> task_metadata_from(TaskSettings settings);

}  // namespace tamzel
