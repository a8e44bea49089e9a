/*
 * Reads the batch processor's settings from environment variables, each over its default, then
 * cuts the batch size to the queue size.
 */
#include "runtime/telemetry/batch_settings.hpp"

#include <algorithm>

namespace tamzel::runtime::trace_context {

namespace {

std::optional<std::uint64_t> read(const EnvReader& env, const char* name) {
  const auto text = env(name);
  return text ? parse_unsigned(*text) : std::nullopt;
}

void read_count(const EnvReader& env, const char* name, std::size_t& out) {
  // A zero count is skipped, so OTEL_BSP_MAX_QUEUE_SIZE=0 keeps 2048.
  if (const auto value = read(env, name); value && *value > 0) out = static_cast<std::size_t>(*value);
}

void read_millis(const EnvReader& env, const char* name, Duration& out) {
  // Unlike counts, zero is taken here: a delay or timeout of 0 ms is used as given.
  if (const auto value = read(env, name)) out = Duration::from_millis(*value);
}

}  // namespace

BatchSettings BatchSettings::from_env(const EnvReader& env) {
  BatchSettings s;
  read_count(env, "OTEL_BSP_MAX_QUEUE_SIZE", s.max_queue_size);
  read_millis(env, "OTEL_BSP_SCHEDULE_DELAY", s.schedule_delay);
  read_count(env, "OTEL_BSP_MAX_EXPORT_BATCH_SIZE", s.max_export_batch_size);
  read_millis(env, "OTEL_BSP_EXPORT_TIMEOUT", s.export_timeout);
  read_count(env, "OTEL_BSP_MAX_CONCURRENT_EXPORTS", s.max_concurrent_exports);
  // Applied after every variable is read: a queue size of 100 cuts the default batch of 512 to
  // 100.
  s.max_export_batch_size = std::min(s.max_export_batch_size, s.max_queue_size);
  return s;
}

}  // namespace tamzel::runtime::trace_context
