#include "postgres/set_aside.hpp"


namespace tamzel::postgres {

void SetAside::failed(const std::string& instance_id, const BackendError& error, UtcInstant now) {
  if (error.storage_failed()) return;
  std::lock_guard lock(mutex_);
  // Entries whose pause ran out long ago are of no more use (the instance
  // went, or was mended by hand); dropping them keeps the map to the
  // instances that still fail.
  std::erase_if(entries_, [&](const auto& entry) {
    return entry.second.until.saturating_add(kLongestPause) < now;
  });
  Entry& entry = entries_[instance_id];
  ++entry.failures;
  entry.until = now.saturating_add(doubling_pause(kFirstPause, entry.failures, kLongestPause));
}

std::vector<std::string> SetAside::held_at(UtcInstant now) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> held;
  for (const auto& [instance_id, entry] : entries_) {
    if (now < entry.until) held.push_back(instance_id);
  }
  return held;
}

}  // namespace tamzel::postgres
