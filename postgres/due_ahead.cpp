/*
 * Holds, per worker filter key, one parked-instance hint and one look-again time, in two maps
 * behind one mutex: key_of builds the key, keep and take replace and remove the hint, and
 * look_again and look_again_at set and read the time.
 */
#include "postgres/due_ahead.hpp"

namespace tamzel::postgres {

namespace {

// Each text with its length before it, so that no two filters share a key.
void append_all(std::string& key, const std::vector<std::string>& texts) {
  // The count comes first and each text carries its length, so tags {"ab"} give "1;2:ab" and tags
  // {"a","b"} give "2;1:a1:b": the same bytes split differently never make the same key.
  key += std::to_string(texts.size()) + ";";
  for (const std::string& text : texts) key += std::to_string(text.size()) + ":" + text;
}

}  // namespace

std::string DueAhead::key_of(const std::vector<std::string>& tags, const std::vector<std::string>& definitions) {
  std::string key;
  append_all(key, tags);
  append_all(key, definitions);
  return key;
}

void DueAhead::keep(const std::string& key, std::optional<ParkedAhead> ahead) {
  std::lock_guard lock(mutex_);
  if (ahead) {
    kept_.insert_or_assign(key, std::move(*ahead));
  } else {
    kept_.erase(key);
  }
}

std::optional<ParkedAhead> DueAhead::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = kept_.find(key);
  if (found == kept_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element.
  std::optional<ParkedAhead> taken(std::move(found->second));
  kept_.erase(found);
  return taken;
}

void DueAhead::look_again(const std::string& key, std::optional<UtcInstant> at) {
  std::lock_guard lock(mutex_);
  if (at) {
    again_.insert_or_assign(key, *at);
  } else {
    again_.erase(key);
  }
}

std::optional<UtcInstant> DueAhead::look_again_at(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = again_.find(key);
  if (found == again_.end()) return std::nullopt;
  // Unlike take, reading leaves the time kept; only look_again replaces or forgets it.
  return found->second;
}

}  // namespace tamzel::postgres
