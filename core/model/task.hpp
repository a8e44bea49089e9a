#pragma once
// Per-task settings a caller attaches when adding a task to a builder.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time/duration.hpp"

namespace tamzel {

struct RetryPolicy {
  std::uint32_t max_retries = 0;
  Duration initial_delay;
  float backoff_multiplier = 1.0f;
  // A cap on the wait, where a caller applies one.
  std::optional<Duration> max_delay;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

// Priorities run from 1 (critical) to 5 (minimal); absent ranks as 3.
inline constexpr std::uint8_t kDefaultPriority = 3;

struct TaskMetadata {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<Duration> timeout;
  std::optional<RetryPolicy> retries;
  std::vector<std::string> tags;
  std::optional<std::string> version;
  std::optional<std::uint8_t> priority;

  friend bool operator==(const TaskMetadata&, const TaskMetadata&) = default;
};

}  // namespace tamzel
