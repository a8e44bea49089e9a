#include "core/model/task_settings.hpp"

#include <cmath>

namespace tamzel {

Result<Duration, BuildError> checked_seconds(double secs, std::string_view subject) {
  if (auto d = Duration::from_secs_f64(secs)) return *d;
  return Err(BuildError::invalid_number(std::string(subject)));
}

Result<float, BuildError> checked_multiplier(double multiplier) {
  // The sign is read before narrowing, so a tiny negative value that would
  // become -0.0f is refused like any other; -0.0 itself counts as zero, as
  // for seconds. A finite double beyond the float range narrows to infinity.
  const auto narrowed = static_cast<float>(multiplier);
  if (!(multiplier >= 0.0) || !std::isfinite(narrowed)) return Err(BuildError::invalid_number("backoff_multiplier"));
  return narrowed;
}

Result<TaskMetadata, BuildError> task_metadata_from(TaskSettings settings) {
  TaskMetadata meta;
  meta.display_name = std::move(settings.display_name);
  meta.description = std::move(settings.description);
  meta.version = std::move(settings.version);
  if (settings.timeout_secs) {
    auto timeout = checked_seconds(*settings.timeout_secs, "timeout_secs");
    if (!timeout) return Err(std::move(timeout).error());
    meta.timeout = *timeout;
  }
  if (settings.retries) {
    auto initial = checked_seconds(settings.retries->initial_delay_secs, "initial_delay_secs");
    if (!initial) return Err(std::move(initial).error());
    auto multiplier = checked_multiplier(settings.retries->backoff_multiplier);
    if (!multiplier) return Err(std::move(multiplier).error());
    meta.retries = RetryPolicy{settings.retries->max_retries, *initial, *multiplier, std::nullopt};
  }
  if (settings.tags) meta.tags = std::move(*settings.tags);
  if (settings.priority && *settings.priority >= 1 && *settings.priority <= 5) meta.priority = settings.priority;
  return meta;
}

}  // namespace tamzel
