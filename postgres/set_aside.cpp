/*
 * Keeps a mutex-guarded map from instance id to failure entry. failed records an instance's own
 * fault and sets look_at to the end of a pause that grows with the failure count; announced can
 * only pull look_at earlier; held_at and next_end read look_at to leave instances out of a look
 * and to time the next wake. Stale entries are pruned only inside failed.
 */
#include "postgres/set_aside.hpp"

#include <algorithm>

#include "core/base/test_setting.hpp"

namespace tamzel::postgres {

bool SetAside::failed(const std::string& instance_id, const BackendError& error, UtcInstant now) {
  // A storage failure is always logged and creates or changes no entry.
  if (error.storage_failed()) return true;
  std::lock_guard lock(mutex_);
  // Entries whose pause ran out long ago are of no more use (the instance
  // went, or was mended by hand); dropping them keeps the map to the
  // instances that still fail.
  std::erase_if(entries_, [&](const auto& entry) {
    // With kLongestPause at an hour, a pause that ended at 10:00 is dropped at any failure after
    // 11:00, so the next failure counts from one again.
    return entry.second.until.saturating_add(kLongestPause) < now;
  });
  const auto [found, first] = entries_.try_emplace(instance_id);
  Entry& entry = found->second;
  // False only when the entry exists and its pause still runs, meaning an announcement brought
  // this look forward.
  const bool named = first || entry.until <= now;
  ++entry.failures;
  entry.failed_at = now;
  entry.until = now.saturating_add(doubling_pause(first_pause_, entry.failures, kLongestPause));
  // Resetting look_at drops any earlier look an announcement had set.
  entry.look_at = entry.until;
  return named;
}

void SetAside::announced(const std::string& instance_id, UtcInstant due) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(instance_id);
  if (found == entries_.end()) return;
  Entry& entry = found->second;
  // Failed at 10:00:00, looked at 10:01:00 and due at 10:00:00.5 gives 10:00:01. A due after
  // 10:01:00 changes nothing, since look_at never moves later.
  entry.look_at = std::min(entry.look_at, std::max(due, entry.failed_at.saturating_add(kShortestPause)));
}

std::vector<std::string> SetAside::held_at(UtcInstant now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> held;
  for (const auto& [instance_id, entry] : entries_) {
    // At exactly look_at the instance is no longer held and is tried.
    if (now < entry.look_at) held.push_back(instance_id);
  }
  return held;
}

std::optional<UtcInstant> SetAside::next_end(UtcInstant now) const {
  std::lock_guard lock(mutex_);
  std::optional<UtcInstant> next;
  for (const auto& [instance_id, entry] : entries_) {
    // Entries already due are skipped, so the answer is none when every look_at has passed.
    if (now < entry.look_at && (!next || entry.look_at < *next)) next = entry.look_at;
  }
  return next;
}

Duration first_pause_from_environment() {
  const std::optional<unsigned long long> ms = positive_test_setting("TAMZEL_TEST_SET_ASIDE_PAUSE_MS");
  if (!ms) return SetAside::kFirstPause;
  // The test value can only shorten the first pause, never lengthen it.
  return std::min(Duration::from_millis(*ms), SetAside::kFirstPause);
}

}  // namespace tamzel::postgres
